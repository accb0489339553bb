/*
 * Draws every window picture with QPainter at run time and returns it as a QPixmap or a QIcon.
 * Three private helpers hold the shared parts: transparente gives a cleared canvas, cilindro draws
 * the database cylinder that both the side panel and the backup run picture use, and seta draws
 * both footer arrows from one polygon chosen by a flag. Each public function makes its own painter
 * on a local pixmap, so nothing is shared between calls and they may be called in any order.
 */
#include "ui/WindowPictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <algorithm>

namespace backupov::figuras {

namespace {

// A new QPixmap's content is undefined, so it is filled with transparent first; pictures built on
// it show the window's own colour wherever nothing is painted.
QPixmap transparente(const QSize& tamanho) {
    QPixmap p(tamanho);
    p.fill(Qt::transparent);
    return p;
}

// The top and bottom disks are 22% of r's height; for r 50×62 that is 13.64. The side path goes
// down the left edge, along the lower half of the bottom ellipse, up the right edge and back along
// the lower half of the top ellipse, so the horizontal gradient fills the body. Bands and the
// lighter top disk are drawn over it, the disk last so it covers the path's upper edge. Pen and
// brush stay changed on p afterwards.
void cilindro(QPainter& p, const QRectF& r) {
    const qreal elipse = r.height() * 0.22;
    QLinearGradient corpo(r.topLeft(), r.topRight());
    corpo.setColorAt(0, QColor(0xd9, 0xe6, 0xf5));
    corpo.setColorAt(0.5, QColor(0xff, 0xff, 0xff));
    corpo.setColorAt(1, QColor(0xa9, 0xbf, 0xdc));
    p.setPen(QPen(QColor(0x1f, 0x3d, 0x66), 2));
    p.setBrush(corpo);
    QPainterPath lado;
    lado.moveTo(r.left(), r.top() + elipse / 2);
    lado.lineTo(r.left(), r.bottom() - elipse / 2);
    // Starting at 180° and sweeping +180° goes counterclockwise through the bottom, from the left
    // end of the ellipse to its right end.
    lado.arcTo(QRectF(r.left(), r.bottom() - elipse, r.width(), elipse), 180, 180);
    lado.lineTo(r.right(), r.top() + elipse / 2);
    lado.arcTo(QRectF(r.left(), r.top(), r.width(), elipse), 0, -180);
    p.drawPath(lado);
    // Two bands between the disks.
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= 2; ++i) {
        // The bands split the height between the disks into thirds; with height 62 and disk 13.64
        // they sit 16.1 and 32.2 below r's top.
        const qreal y = r.top() + (r.height() - elipse) * i / 3.0;
        // drawArc takes sixteenths of a degree, so this is the lower half of each band's ellipse.
        p.drawArc(QRectF(r.left(), y, r.width(), elipse), 180 * 16, 180 * 16);
    }
    p.setBrush(QColor(0xee, 0xf4, 0xfb));
    p.drawEllipse(QRectF(r.left(), r.top(), r.width(), elipse));
}

// Both arrows fill a 16×16 canvas; the left one is the right one mirrored about x = 8 (each x
// becomes 16 − x).
QIcon seta(bool direita) {
    QPixmap pm = transparente(QSize(16, 16));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x6f, 0x3a));
    QPolygonF f;
    if (direita) {
        f << QPointF(2, 6) << QPointF(8, 6) << QPointF(8, 2) << QPointF(14, 8) << QPointF(8, 14)
          << QPointF(8, 10) << QPointF(2, 10);
    } else {
        f << QPointF(14, 6) << QPointF(8, 6) << QPointF(8, 2) << QPointF(2, 8) << QPointF(8, 14)
          << QPointF(8, 10) << QPointF(14, 10);
    }
    p.drawPolygon(f);
    return QIcon(pm);
}

} // namespace

// No clearing is needed because the gradient fillRect covers every pixel. The cylinder's size
// depends on the width only; for 164×314 it is 82 wide and 101.68 tall at (41, 69.08), so it keeps
// its proportions whatever the panel's height.
QPixmap painelLateral(const QSize& tamanho) {
    QPixmap pm(tamanho);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fundo(0, 0, 0, tamanho.height());
    fundo.setColorAt(0, QColor(0x17, 0x4a, 0x8c));
    fundo.setColorAt(1, QColor(0x5d, 0x9c, 0xd8));
    p.fillRect(pm.rect(), fundo);
    const qreal w = tamanho.width();
    const QRectF corpo(w * 0.25, tamanho.height() * 0.22, w * 0.5, w * 0.62);
    cilindro(p, corpo);
    // A circular arrow around the cylinder: the update.
    const QRectF volta = corpo.adjusted(-w * 0.14, -w * 0.12, w * 0.14, w * 0.12);
    p.setPen(QPen(QColor(0xff, 0xd2, 0x4a), 5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The arc starts at 60° and sweeps 300°, so the gap lies between 0° and 60° at the upper
    // right.
    p.drawArc(volta, 60 * 16, 300 * 16);
    // The arc's start point at 60°: cos 60° = 0.5 and sin 60° ≈ 0.866 of the half-axes, with y
    // subtracted because screen y grows downward; the triangle around it is the arrowhead.
    const QPointF ponta(volta.center().x() + volta.width() / 2 * 0.5,
                        volta.center().y() - volta.height() / 2 * 0.866);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd2, 0x4a));
    p.drawPolygon(QPolygonF() << ponta + QPointF(-9, -9) << ponta + QPointF(9, -1)
                              << ponta + QPointF(-5, 9));
    p.setPen(QColor(255, 255, 255, 220));
    QFont f = p.font();
    f.setBold(true);
    f.setPointSize(10);
    p.setFont(f);
    p.drawText(QRectF(0, tamanho.height() * 0.72, w, 40), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("Backup-OV"));
    return pm;
}

QPixmap logo() {
    QPixmap pm = transparente(QSize(110, 34));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x17, 0x4a, 0x8c), 2));
    p.setBrush(QColor(0xf2, 0xf6, 0xfb));
    // The 2-pixel pen is centred on the outline, so insetting the rectangle by 1 keeps the stroke
    // inside the 110×34 pixmap.
    p.drawRoundedRect(QRectF(1, 1, 108, 32), 8, 8);
    QFont f = p.font();
    f.setBold(true);
    f.setPointSize(11);
    p.setFont(f);
    p.setPen(QColor(0x17, 0x4a, 0x8c));
    p.drawText(QRectF(0, 0, 110, 34), Qt::AlignCenter, QStringLiteral("Backup-OV"));
    return pm;
}

QIcon avancar() {
    return seta(true);
}

QIcon voltar() {
    return seta(false);
}

// Two round-capped 3-pixel diagonals crossing at the canvas centre (8, 8).
QIcon cancelar() {
    QPixmap pm = transparente(QSize(16, 16));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xb0, 0x20, 0x20), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 4), QPointF(12, 12));
    p.drawLine(QPointF(12, 4), QPointF(4, 12));
    return QIcon(pm);
}

QIcon scriptPendente() {
    QPixmap pm = transparente(QSize(16, 16));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x80, 0x80, 0x80), 1.5));
    p.setBrush(QColor(0xe0, 0xe0, 0xe0));
    p.drawEllipse(QRectF(3, 3, 10, 10));
    return QIcon(pm);
}

// A three-point polyline forms the check mark; round caps and joins keep its corner soft at this
// size.
QIcon scriptConcluido() {
    QPixmap pm = transparente(QSize(16, 16));
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x1f, 0x8f, 0x3a), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF() << QPointF(3, 8.5) << QPointF(6.5, 12) << QPointF(13, 4));
    return QIcon(pm);
}

// lado is the smaller of half the width and 45% of the height, so the cylinder and its arrow fit
// both ways; for 200×120, lado is 54, the cylinder 54×59.4 at (73, 49.2).
QPixmap envioBackup(const QSize& tamanho) {
    QPixmap pm = transparente(tamanho);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = tamanho.width();
    const qreal h = tamanho.height();
    const qreal lado = std::min(w * 0.5, h * 0.45);
    const QRectF corpo((w - lado) / 2, h * 0.5 - lado * 0.2, lado, lado * 1.1);
    cilindro(p, corpo);
    // An arrow rising from the cylinder: the archive on its way to the server.
    const qreal x = w / 2;
    // The arrow tip sits 0.75 × lado above the cylinder; for lado 54 that is y 8.7. The head is
    // 0.3 × lado tall and the shaft stops 0.05 × lado above the top disk.
    const qreal topo = corpo.top() - lado * 0.75;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd2, 0x4a));
    p.drawPolygon(QPolygonF() << QPointF(x, topo) << QPointF(x + lado * 0.32, topo + lado * 0.3)
                              << QPointF(x + lado * 0.12, topo + lado * 0.3)
                              << QPointF(x + lado * 0.12, corpo.top() - lado * 0.05)
                              << QPointF(x - lado * 0.12, corpo.top() - lado * 0.05)
                              << QPointF(x - lado * 0.12, topo + lado * 0.3)
                              << QPointF(x - lado * 0.32, topo + lado * 0.3));
    return pm;
}

// Everything scales with the height h. For h = 60 the arrow is centred at x 33, the tray runs from
// 15 to 51 and the text starts at 66, so the tray's left edge (0.25 × h) stays inside the banner.
QPixmap bannerDownload(const QSize& tamanho) {
    QPixmap pm(tamanho);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fundo(0, 0, tamanho.width(), 0);
    fundo.setColorAt(0, QColor(0x17, 0x4a, 0x8c));
    fundo.setColorAt(1, QColor(0x5d, 0x9c, 0xd8));
    p.fillRect(pm.rect(), fundo);
    const qreal h = tamanho.height();
    // A downward arrow into a tray at the left.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd2, 0x4a));
    const qreal x = h * 0.55;
    p.drawPolygon(QPolygonF() << QPointF(x - h * 0.1, h * 0.12) << QPointF(x + h * 0.1, h * 0.12)
                              << QPointF(x + h * 0.1, h * 0.42) << QPointF(x + h * 0.24, h * 0.42)
                              << QPointF(x, h * 0.68) << QPointF(x - h * 0.24, h * 0.42)
                              << QPointF(x - h * 0.1, h * 0.42));
    p.setPen(QPen(QColor(0xff, 0xff, 0xff), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF() << QPointF(x - h * 0.3, h * 0.62) << QPointF(x - h * 0.3, h * 0.82)
                               << QPointF(x + h * 0.3, h * 0.82) << QPointF(x + h * 0.3, h * 0.62));
    QFont f = p.font();
    f.setBold(true);
    f.setPointSize(12);
    p.setFont(f);
    p.setPen(QColor(0xff, 0xff, 0xff));
    p.drawText(QRectF(h * 1.1, 0, tamanho.width() - h * 1.1, h), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Backup-OV"));
    return pm;
}

} // namespace backupov::figuras
