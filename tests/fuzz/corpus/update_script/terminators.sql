set term go ;
select 1 from rdb$database go
where 1 = 1 GO
SETTERM ^ ;
x;
