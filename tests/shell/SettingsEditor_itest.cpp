// The settings window's extra database entries and configuration record against a real
// configuration database and a real dados.ini.

#include "shell/SettingsEditor.h"
#include "support/SettingsFixture.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace backupov;
namespace t = backupov::test;
using Pedido = EditorBackupsAdicionais::Pedido;

namespace {

// prepara fills the base fixture's connection, list, menu, icons and dados.ini in a folder of its
// own. banco.fdb is then created with content "x" so that each request's path names an existing
// file.
class SettingsEditorTest : public ::testing::Test, protected t::BaseConfiguracoes {
protected:
    void SetUp() override {
        prepara("settings-editor");
        arquivo_ = dir + QStringLiteral("/banco.fdb");
        t::writeFile(arquivo_, "x");
    }

    // Each call builds a new editor over the same fixture objects, so changes made by one editor
    // are seen through the next one.
    EditorBackupsAdicionais editor() {
        return EditorBackupsAdicionais({conexao, lista, menu, icones, dadosIni});
    }

    Pedido pedido(int codigo, const QString& texto, const QString& descricao = {}) const {
        Pedido p;
        p.codigo = codigo;
        p.texto = texto;
        p.descricaoVisivel = codigo == EditorBackupsAdicionais::CodigoOutros;
        p.descricao = descricao;
        p.host = QStringLiteral("10.0.0.7");
        p.porta = QStringLiteral("3050");
        p.caminho = arquivo_;
        return p;
    }

    // Compares inodes to tell a file replaced by rename apart from one left untouched; a failed
    // stat gives 0, since st starts zeroed.
    static ino_t inode(const QString& f) {
        struct stat st {};
        ::stat(QFile::encodeName(f).constData(), &st);
        return st.st_ino;
    }
    // Only the permission bits, for example 0600.
    static mode_t modo(const QString& f) {
        struct stat st {};
        ::stat(QFile::encodeName(f).constData(), &st);
        return st.st_mode & 07777;
    }

    QString arquivo_;
};

// The confirmation callback for cases that must not ask anything: a call fails the test and
// answers no.
const auto nunca = [] {
    ADD_FAILURE() << "no question expected";
    return false;
};

TEST_F(SettingsEditorTest, SystemListOffersOutrosFirstAndLeavesOutTheAgentsOwnSystems) {
    const std::vector<EntradaSistema> s = editor().sistemas();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].descricao, QStringLiteral("OUTROS"));
    EXPECT_EQ(s[0].codigo, -1000);
    std::map<int, QString> resto;
    for (size_t i = 1; i < s.size(); ++i) {
        resto[s[i].codigo] = s[i].descricao;
    }
    // 3 and 8 are the agent's own systems (padrao 1); 5 has an extra entry (padrao 0);
    // 1 and 2 are one family.
    const std::map<int, QString> esperado = {{1, QStringLiteral("CONTABILIDADE")},
                                             {5, QStringLiteral("FOLHA")},
                                             {40, QStringLiteral("ESTOQUE")}};
    EXPECT_EQ(resto, esperado);
}

// With no dados.ini, the file is created holding one line, with mode 0600.
TEST_F(SettingsEditorTest, WithoutDadosIniAddingWritesOneLinePrivate) {
    QFile::remove(dadosIni);
    const int codigo = editor().adiciona(pedido(40, QStringLiteral("ESTOQUE")), nunca);
    EXPECT_EQ(codigo, 40);
    EXPECT_EQ(linhas(), QStringList{QStringLiteral("40|10.0.0.7/3050:") + arquivo_});
    EXPECT_EQ(modo(dadosIni), 0600u);
    // No SISTEMAS row for a known code; the menu item goes in at the top; a record.
    EXPECT_EQ(backups().count(40), 1u);
    EXPECT_EQ(itensSistema().first(), QStringLiteral("40:ESTOQUE"));
    ASSERT_NE(noLista(40), nullptr);
    EXPECT_EQ(noLista(40)->PATH, QStringLiteral("10.0.0.7/3050:") + arquivo_);
    EXPECT_EQ(noLista(40)->backup, 1);
    EXPECT_TRUE(lista.filtered());
}

TEST_F(SettingsEditorTest, OutrosTwiceGets1000Then1001WithTheDescriptionStoredAsTyped) {
    // Quotes and a statement terminator reach the table as text, not as SQL.
    const QString d1 = QStringLiteral("D'AVILA'); delete from SISTEMAS; --");
    const QString d2 = QStringLiteral("SEGUNDO");
    // Codes for OUTROS are handed out from 1000 upward, so the second one gets 1001.
    EXPECT_EQ(editor().adiciona(pedido(-1000, QStringLiteral("OUTROS"), d1), nunca), 1000);
    EXPECT_EQ(editor().adiciona(pedido(-1000, QStringLiteral("OUTROS"), d2), nunca), 1001);
    const db::SqlResult r = conexao.query(
        QStringLiteral("select CODIGO, DESCRICAO, BACKUP from SISTEMAS where CODIGO >= 999 "
                       "order by CODIGO"));
    ASSERT_EQ(r.rowCount(), 2);
    EXPECT_EQ(r.value(0, QStringLiteral("DESCRICAO")).toString(), d1);
    EXPECT_EQ(r.value(1, QStringLiteral("CODIGO")).toInt(), 1001);
    EXPECT_EQ(r.value(1, QStringLiteral("BACKUP")).toInt(), 1);
    // Two new SISTEMAS rows on top of the 15 that the failing case shows to be there at the start.
    EXPECT_EQ(backups().size(), 17u);
    const QString local = QStringLiteral("|10.0.0.7/3050:") + arquivo_;
    // The existing line for code 5 stays first and the new lines are appended in the order they
    // were added.
    EXPECT_EQ(linhas(),
              (QStringList{QStringLiteral("5|h5/3050:/x/folha.fdb"), QStringLiteral("1000") + local,
                           QStringLiteral("1001") + local}));
    // Menu items go in at the top, so 1001 comes above 1000.
    EXPECT_EQ(itensSistema().mid(0, 2),
              (QStringList{QStringLiteral("1001:SEGUNDO"), QStringLiteral("1000:") + d1}));
}

// The file starts with a blank line, CRLF endings and mode 0640. Answering no must still ask
// exactly once.
TEST_F(SettingsEditorTest, ExistingEntryAnsweredNoKeepsTheLinesButRewritesTheFile) {
    t::writeFile(dadosIni, "  \r\n7|a/1:/b.fdb\r\n5|h5/3050:/x/folha.fdb\r\n");
    ::chmod(QFile::encodeName(dadosIni).constData(), 0640);
    const QStringList antes = linhas();
    const ino_t inodeAntes = inode(dadosIni);
    int perguntas = 0;
    editor().adiciona(pedido(5, QStringLiteral("FOLHA")), [&] {
        ++perguntas;
        return false;
    });
    EXPECT_EQ(perguntas, 1);
    EXPECT_EQ(linhas(), antes);
    // Rewritten through a new file renamed over the old one, with the old one's mode.
    EXPECT_NE(inode(dadosIni), inodeAntes);
    EXPECT_EQ(modo(dadosIni), 0640u);
    EXPECT_EQ(noLista(5)->PATH, QStringLiteral("h5/3050:/x/folha.fdb"));
    EXPECT_EQ(itensSistema().size(), 3);
}

// The first line with code 5, written " 5 |old" with spaces around the code, is the one replaced;
// the later "5|second" stays.
TEST_F(SettingsEditorTest, ExistingEntryAnsweredYesReplacesTheLineAndThePath) {
    t::writeFile(dadosIni, "7|a/1:/b.fdb\r\n 5 |old\r\n5|second\r\n");
    editor().adiciona(pedido(5, QStringLiteral("FOLHA")), [] { return true; });
    const QString novo = QStringLiteral("10.0.0.7/3050:") + arquivo_;
    EXPECT_EQ(linhas(), (QStringList{QStringLiteral("7|a/1:/b.fdb"), QStringLiteral("5|") + novo,
                                     QStringLiteral("5|second")}));
    EXPECT_EQ(noLista(5)->PATH, novo);
    EXPECT_EQ(itensSistema().size(), 3);
}

TEST_F(SettingsEditorTest, ALineWhoseCodeIsNoWholeNumberChangesNothing) {
    t::writeFile(dadosIni, "5|h5/3050:/x/folha.fdb\r\nX9|a/1:/b.fdb\r\n");
    const QStringList antes = linhas();
    try {
        editor().adiciona(pedido(-1000, QStringLiteral("OUTROS"), QStringLiteral("NOVO")), nunca);
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_TRUE(e.message().contains(dadosIni)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QStringLiteral("linha 2"))) << e.message().toStdString();
    }
    EXPECT_EQ(linhas(), antes);
    EXPECT_EQ(backups().size(), 15u);
    EXPECT_EQ(lista.all().size(), 3u);
    EXPECT_EQ(itensSistema().size(), 3);
}

TEST_F(SettingsEditorTest, SelectionOfFamily8CoversAllTenCodesAndTakesTheItemOut) {
    EditorBackupsAdicionais e = editor();
    // Clearing the selection answers "2" and sets backup to 0 for every code of Familia8, while
    // codes 1 and 3 keep 1. Code 8 leaves both the list and the menu.
    EXPECT_EQ(e.alternaSelecao(8, QStringLiteral("1")), QStringLiteral("2"));
    std::map<int, int> b = backups();
    for (int c : Familia8) {
        EXPECT_EQ(b[c], 0) << c;
    }
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(noLista(8), nullptr);
    EXPECT_FALSE(itensSistema().contains(QStringLiteral("8:INTEGRACAO")));

    // Selected again in the same window: the record comes back and the family is stored.
    EXPECT_EQ(e.alternaSelecao(8, QStringLiteral("2")), QStringLiteral("1"));
    b = backups();
    for (int c : Familia8) {
        EXPECT_EQ(b[c], 1) << c;
    }
    ASSERT_NE(noLista(8), nullptr);
    EXPECT_EQ(noLista(8)->backup, 1);
    EXPECT_TRUE(lista.filtered());
}

TEST_F(SettingsEditorTest, GridRowsCarryTheRemoveImageOnlyForExtraEntries) {
    // The first list record is set to 0 before the grid is built, and its row shows SELECAO "2".
    // Rows 0 and 1 carry REMOVER "4", while row 5, an extra entry with PADRAO 0, carries "0".
    lista.all()[0].backup = 0;
    const std::vector<LinhaGradeSistema> g = editor().grade();
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].CODIGO, 3);
    EXPECT_EQ(g[0].SELECAO, QStringLiteral("2"));
    EXPECT_EQ(g[0].REMOVER, QStringLiteral("4"));
    EXPECT_EQ(g[1].REMOVER, QStringLiteral("4"));
    EXPECT_EQ(g[2].CODIGO, 5);
    EXPECT_EQ(g[2].REMOVER, QStringLiteral("0"));
    EXPECT_EQ(g[2].SELECAO, QStringLiteral("1"));
    EXPECT_EQ(g[2].PADRAO, 0);
    EXPECT_TRUE(lista.filtered());
}

TEST_F(SettingsEditorTest, RemoveTakesOutLineRowRecordAndItem) {
    EditorBackupsAdicionais e = editor();
    const int codigo =
        e.adiciona(pedido(-1000, QStringLiteral("OUTROS"), QStringLiteral("XX")), nunca);
    ASSERT_EQ(codigo, 1000);
    // Removing 1000 takes out its line, row, record and menu item. Code 5's line stays and the
    // menu is back to 3 items.
    EXPECT_TRUE(e.remove(1000));
    EXPECT_EQ(linhas(), QStringList{QStringLiteral("5|h5/3050:/x/folha.fdb")});
    EXPECT_EQ(backups().count(1000), 0u);
    EXPECT_EQ(noLista(1000), nullptr);
    EXPECT_EQ(itensSistema().size(), 3);
    // A code with no line: the file is not touched.
    const ino_t antes = inode(dadosIni);
    // A code without a line answers false and leaves the file unrewritten, as the unchanged inode
    // shows.
    EXPECT_FALSE(e.remove(40));
    EXPECT_EQ(inode(dadosIni), antes);
}

TEST_F(SettingsEditorTest, RecordEditKeepsHiddenColumnsAndCancelRestores) {
    conexao.execute(QStringLiteral("update CONFIGURACOES set SERVIDORFTP = 'ftp.x', CBTRAN = 1, "
                                   "HORABKP = '22:30', SEG = 1, DOM = 0, TIPO_ENVIO_FTP = 1"));
    RegistroConfiguracaoEditavel r;
    r.abre(conexao);
    EXPECT_EQ(r.valor(QStringLiteral("HORABKP")), QStringLiteral("22:30"));
    EXPECT_EQ(r.valor(QStringLiteral("SEG")), QStringLiteral("1"));
    // Setting a value outside edit mode throws; cancela brings back the loaded value.
    EXPECT_THROW(r.setValor(QStringLiteral("SEG"), QStringLiteral("0")), std::logic_error);
    r.edita();
    r.setValor(QStringLiteral("SEG"), QStringLiteral("0"));
    r.cancela();
    EXPECT_EQ(r.valor(QStringLiteral("SEG")), QStringLiteral("1"));
    r.edita();
    r.setValor(QStringLiteral("HORABKP"), QStringLiteral("07:05"));
    r.setValor(QStringLiteral("ENTIDADEFTP"), QStringLiteral("ACME'; --"));
    r.setValor(QStringLiteral("DOM"), QStringLiteral("1"));
    // Saving writes the edited columns and keeps the others: SEG, SERVIDORFTP, CBTRAN and
    // TIPO_ENVIO_FTP read back as set before. The quoted text of ENTIDADEFTP is stored as typed.
    r.grava(conexao);
    EXPECT_FALSE(r.editando());
    const db::SqlResult s = conexao.query(RegistroConfiguracaoEditavel::sqlText());
    EXPECT_EQ(s.value(0, QStringLiteral("HORABKP")).toTime(), QTime(7, 5));
    EXPECT_EQ(s.value(0, QStringLiteral("ENTIDADEFTP")).toString(), QStringLiteral("ACME'; --"));
    EXPECT_EQ(s.value(0, QStringLiteral("DOM")).toInt(), 1);
    EXPECT_EQ(s.value(0, QStringLiteral("SEG")).toInt(), 1);
    EXPECT_EQ(s.value(0, QStringLiteral("SERVIDORFTP")).toString(), QStringLiteral("ftp.x"));
    EXPECT_EQ(s.value(0, QStringLiteral("CBTRAN")).toInt(), 1);
    EXPECT_EQ(s.value(0, QStringLiteral("TIPO_ENVIO_FTP")).toInt(), 1);
    // A time the mask lets through but no clock has stays unsaved, the record in edit.
    r.edita();
    r.setValor(QStringLiteral("HORABKP"), QStringLiteral("25:70"));
    // "25:70" is refused with a ConfigError and the record stays in edit mode, so the operator can
    // correct it.
    EXPECT_THROW(r.grava(conexao), ConfigError);
    EXPECT_TRUE(r.editando());
}

} // namespace
