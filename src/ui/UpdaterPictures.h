#pragma once

// The updater wizard's pictures, drawn at run time (no artwork files): the side panel,
// the footer logo, the footer buttons' arrows and the script list's marks.

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace backupov::figuras {

// A database cylinder with a circular arrow on a blue gradient.
QPixmap painelLateral(const QSize& tamanho);
// The product's name in a rounded frame.
QPixmap logo();
// Footer button pictures.
QIcon avancar();
QIcon voltar();
QIcon cancelar();
// lvScripts: image 0 (pending) and image 1 (done).
QIcon scriptPendente();
QIcon scriptConcluido();

} // namespace backupov::figuras
