#pragma once

#include <QString>

namespace backupov {

// The stored-text codec that protects passwords and keys kept in the central and local
// databases: a base-32 form over the symbol table "R7KQ2ZDX9AJ0SHU4VC1OGLT8IEM3FB65".
//
// CodificaSenha writes each UTF-16 code unit of the text as 8 binary digits, most
// significant first (a code above 255 keeps only the first 8 digits of its binary form,
// so it is not restored by DecodificaSenha), cuts the joined digits into groups of 5 from
// the left (a shorter last group filled on the right with 0) and gives the symbol of each
// group's value. No fill symbols; the empty text stays empty.
QString CodificaSenha(const QString& texto);

// Inverse of CodificaSenha for texts whose codes are at most 255. Each symbol gives 5
// binary digits; characters that are not symbols of the table (also lowercase letters)
// are skipped; every complete group of 8 digits gives one character (code 0 to 255) and
// fewer than 8 digits left at the end are dropped. Never fails.
QString DecodificaSenha(const QString& texto);

} // namespace backupov
