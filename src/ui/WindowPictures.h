#pragma once

// The windows' pictures, drawn at run time (no artwork files): the updater wizard's side
// panel, footer logo, footer buttons' arrows and script list marks; the backup run
// window's picture and the download window's banner.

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
// The backup run window's picture: a database cylinder with an upward arrow on a
// transparent ground (the panel's colour shows around it).
QPixmap envioBackup(const QSize& tamanho);
// The download window's banner: the product's name on a blue gradient with a downward
// arrow.
QPixmap bannerDownload(const QSize& tamanho);

} // namespace backupov::figuras
