INSERT INTO T VALUES (1, 'a;b'); -- tail
/* block
; */ UPDATE T SET S = 1;
