#pragma once

// Text in the Windows ANSI code page (Windows-1252) that files made by the maker's Windows
// tools use: update scripts, their lists, the error script handed to support.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace backupov {

// Every byte gives one character: 0x80..0x9F by the code page's table (the five bytes it
// leaves undefined give the control character of the same value), the others as Latin-1.
QString DecodificaAnsi(QByteArrayView bytes);

// Every character gives one byte; a character the code page lacks becomes "?".
QByteArray CodificaAnsi(QStringView texto);

} // namespace backupov
