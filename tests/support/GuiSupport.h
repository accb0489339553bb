#pragma once

// What the window tests share: running the event loop until something holds, answering
// the next modal window, and saving a window's picture as a test artefact.

#include "support/TestEnv.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

namespace backupov::test {

// The window's child control of type T named `nome`; a test failure when there is none.
template <typename T> T* controle(QWidget& janela, const char* nome) {
    T* c = janela.findChild<T*>(QString::fromLatin1(nome));
    EXPECT_NE(c, nullptr) << nome;
    return c;
}

// Runs the event loop until `feito` holds or `ms` have passed; whether it holds.
inline bool esperaAte(const std::function<bool()>& feito, int ms) {
    QDeadlineTimer prazo(ms);
    while (!feito()) {
        if (prazo.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs `responde` on the next modal window that opens (opened by what the caller does next).
template <class T> void comModal(const std::function<void(T*)>& responde) {
    QTimer::singleShot(0, [responde] {
        QWidget* w = nullptr;
        esperaAte([&w] { return (w = QApplication::activeModalWidget()) != nullptr; }, 5000);
        auto* m = qobject_cast<T*>(w);
        ASSERT_NE(m, nullptr) << "no modal window of the expected kind";
        responde(m);
    });
}

// The folder for window pictures: $BACKUPOV_SCREENS_DIR, or one below the run's scratch
// folder named after the platform (apart from the Xvfb run's folder, which its script
// empties first).
inline QString pastaFotosJanelas() {
    QString pasta = qEnvironmentVariable("BACKUPOV_SCREENS_DIR");
    if (pasta.isEmpty()) {
        pasta = testRoot() + QStringLiteral("/window-pictures-") + QGuiApplication::platformName();
    }
    QDir().mkpath(pasta);
    return pasta;
}

// Saves `imagem` there as `nome` (PNG) and checks the file is at least `tamanhoMinimo` bytes.
inline void salvaFotoJanela(const QImage& imagem, const QString& nome, qint64 tamanhoMinimo) {
    const QString arquivo = pastaFotosJanelas() + QLatin1Char('/') + nome;
    ASSERT_FALSE(imagem.isNull()) << nome.toStdString();
    ASSERT_TRUE(imagem.save(arquivo, "PNG")) << arquivo.toStdString();
    EXPECT_GT(QFileInfo(arquivo).size(), tamanhoMinimo) << arquivo.toStdString();
    std::printf("window picture: %s\n", qPrintable(arquivo));
}

} // namespace backupov::test
