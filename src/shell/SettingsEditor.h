#pragma once

// What the settings window does that is not widgets: the configuration record as the
// window edits it, and the extra database entries (dados.ini, SISTEMAS, the systems list
// and the tray menu). The window only shows these and passes the operator's acts on.

#include "config/ConfigStore.h"
#include "db/FirebirdClient.h"
#include "shell/TrayMenu.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <vector>

namespace backupov {

// The single row of CONFIGURACOES as the window shows and edits it. Values are texts as
// the controls hold them: flags "1"/"0", HORABKP "HH:MM", TIPO_ENVIO_FTP "0"/"1". Only
// the columns the window shows are written back; every other column keeps its value.
class RegistroConfiguracaoEditavel {
public:
    static QString sqlText(); // "SELECT * FROM CONFIGURACOES"
    // The columns the window shows, in the order they are written back.
    static const QStringList& colunas();
    // The check box columns.
    static const QStringList& colunasMarcaveis();

    // Reads the row again; pending changes are lost. Throws ConfigError when the table
    // has no row, db::DbError when the query fails.
    void abre(db::FbConnection& conexao);
    bool aberto() const { return aberto_; }

    // Browse to edit; edit to browse with the changes thrown away; edit to browse with
    // the changes written to the database.
    void edita();
    void cancela();
    // Throws ConfigError when a value does not fit its column (a time that is no time, a
    // proxy port that is not a number), db::DbError when the update fails; the record
    // stays in edit mode then.
    void grava(db::FbConnection& conexao);
    bool editando() const { return editando_; }

    QString valor(const QString& coluna) const;
    // Only in edit mode (std::logic_error otherwise).
    void setValor(const QString& coluna, const QString& valor);

private:
    QMap<QString, QString> armazenado_;
    QMap<QString, QString> pendente_;
    QVariant id_;
    bool aberto_ = false;
    bool editando_ = false;
};

// One entry of the "Sistema" list.
struct EntradaSistema {
    QString descricao;
    int codigo = 0;
};

// One row of the grid of the "Backups Adic." page.
struct LinhaGradeSistema {
    int CODIGO = 0;
    QString DESCRICAO;
    QString PATH;
    QString SELECAO; // "1" selected, "2" not selected (also the image number)
    QString REMOVER; // "0" removable extra entry, "4" the agent's own system
    int PADRAO = 0;
};

// What the extra database editor works on; all of it owned by the main controller.
struct ContextoBackupsAdicionais {
    db::FbConnection& conexao;
    ListaSistemas& lista;
    MenuBandeja& menu;
    const ListaIconesSistema& icones;
    QString dadosIni; // the file beside the executable
};

class EditorBackupsAdicionais {
public:
    static constexpr int CodigoOutros = -1000;
    static const QString TextoOutros;

    // The exact statements.
    static QString sqlSistemas();
    static QString sqlNovoCodigo();
    static QString sqlInsereSistema(); // description bound as a parameter
    static QString sqlSelecaoFamilia(int backup, int codigo);
    static QString sqlRemoveSistema(); // code bound as a parameter

    // The checks of "Adicionar", in order; the first that fails is reported.
    enum class Falha { Nenhuma, Sistema, Descricao, Host, Porta, PortaInvalida, Caminho };
    struct Pedido {
        int codigo = CodigoOutros;
        QString texto;           // the chosen entry's text
        bool semSistema = false; // no entry chosen
        bool descricaoVisivel = true;
        QString descricao;
        QString host;
        QString porta;
        QString caminho;
    };
    static Falha verifica(const Pedido& p);
    static QString mensagem(Falha f);

    explicit EditorBackupsAdicionais(ContextoBackupsAdicionais contexto);

    // "OUTROS" first, then the families the query gives that the list does not hold as
    // one of the agent's own systems.
    std::vector<EntradaSistema> sistemas();
    // One row per record of the list (filter off while it is read).
    std::vector<LinhaGradeSistema> grade();

    // "Adicionar" once the checks passed. `substitui` answers the question for a code
    // that already has a line. Returns the code the entry got (a new one for "OUTROS").
    // Throws ConfigError naming dados.ini and the line when a line's code is not a whole
    // number (before anything changes); database and file errors go to the caller.
    int adiciona(const Pedido& p, const std::function<bool()>& substitui);

    // A double-click on "Sel": the cell's new text.
    QString alternaSelecao(int codigo, const QString& celula);
    // A double-click on a removable row: true when the entry was removed (the grid row
    // goes too).
    bool remove(int codigo);

    // dados.ini as lines (empty when missing), and written back through a temporary file
    // renamed over it, keeping its mode (0600 for a new file).
    static QStringList carregaLinhas(const QString& arquivo);
    static void salvaLinhas(const QString& arquivo, const QStringList& linhas);

private:
    RegistroSistema* registro(int codigo);
    void apagaRegistro(int codigo);

    ContextoBackupsAdicionais c_;
    // Records taken out by deselecting a system here, kept to be put back when it is
    // selected again while the window is open.
    std::vector<RegistroSistema> retirados_;
};

} // namespace backupov
