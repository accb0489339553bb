#pragma once

// A configuration database with a few systems, the systems list and tray menu the agent
// would have built from it, and a dados.ini with one extra entry: what the settings
// window works on.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "shell/TrayMenu.h"
#include "support/RecordingUi.h"
#include "support/TestEnv.h"

#include <QFile>
#include <QStringList>
#include <set>

namespace backupov::test {

struct BaseConfiguracoes {
    QString dir;
    QString dadosIni;
    db::FbConnection conexao;
    ListaSistemas lista;
    ListaIconesSistema icones;
    UiDeTeste ui;
    MenuBandeja menu{ui};

    // Family 8 (ten codes), family 1 (1, 2), 3 and 5 on their own, 40 never backed up.
    static constexpr int Familia8[] = {8, 9, 10, 11, 12, 13, 18, 21, 22, 23};

    void prepara(const char* nome) {
        dir = scratchDir(QString::fromLatin1(nome));
        const QString local = firebirdLocation(dir + QStringLiteral("/CONFIG.FDB"));
        criaBancoConfiguracao(local, firebirdUser(), firebirdPassword());
        conexao.setParams(firebirdParams(local));
        conexao.open();
        auto insere = [this](int codigo, const QString& descricao, int backup) {
            conexao.execute(QStringLiteral("insert into SISTEMAS (CODIGO, DESCRICAO, BACKUP) "
                                           "values (?, ?, ?)"),
                            {codigo, descricao, backup});
        };
        for (int c : Familia8) {
            insere(c, QStringLiteral("INTEG %1").arg(c), 1);
        }
        insere(1, QStringLiteral("CONTABIL"), 1);
        insere(2, QStringLiteral("ESCRITA"), 1);
        insere(3, QStringLiteral("GESTAO"), 1);
        insere(5, QStringLiteral("FOLHA"), 1);
        insere(40, QStringLiteral("ESTOQUE"), 0);

        lista.append(registro(3, "GESTAO", 1, QStringLiteral("srv/3050:/dados/gestao.fdb")));
        lista.append(registro(8, "INTEGRACAO", 1, QStringLiteral("srv/3050:/dados/integ.fdb")));
        lista.append(registro(5, "FOLHA", 0, QStringLiteral("h5/3050:/x/folha.fdb")));
        lista.setFiltered(true);
        menu.MenuInicial(lista.visible(), icones);

        dadosIni = dir + QStringLiteral("/dados.ini");
        writeFile(dadosIni, "5|h5/3050:/x/folha.fdb\r\n");
        QFile::setPermissions(dadosIni, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    }

    static RegistroSistema registro(int codigo, const char* descricao, int padrao,
                                    const QString& path) {
        RegistroSistema r;
        r.CODIGO = codigo;
        r.DESCRICAO = QString::fromLatin1(descricao);
        r.padrao = padrao;
        r.PATH = path;
        r.backup = 1;
        return r;
    }

    QStringList linhas() const {
        QString t = readFile(dadosIni);
        QStringList l = t.split(QStringLiteral("\r\n"));
        if (!l.isEmpty() && l.last().isEmpty()) {
            l.removeLast();
        }
        return l;
    }

    // The system items of the tray menu, top to bottom, as "tag:caption".
    QStringList itensSistema() const {
        QStringList out;
        for (const ItemMenuBandeja& i : menu.itens()) {
            if (i.acao == ItemMenuBandeja::Acao::Sistema) {
                out << QStringLiteral("%1:%2").arg(i.tag).arg(i.caption);
            }
        }
        return out;
    }

    const RegistroSistema* noLista(int codigo) const {
        for (const RegistroSistema& r : lista.all()) {
            if (r.CODIGO == codigo) {
                return &r;
            }
        }
        return nullptr;
    }

    // SISTEMAS.BACKUP by code.
    std::map<int, int> backups() {
        std::map<int, int> out;
        const db::SqlResult r =
            conexao.query(QStringLiteral("select CODIGO, BACKUP from SISTEMAS"));
        for (int i = 0; i < r.rowCount(); ++i) {
            out[r.value(i, QStringLiteral("CODIGO")).toInt()] =
                r.value(i, QStringLiteral("BACKUP")).toInt();
        }
        return out;
    }
};

} // namespace backupov::test
