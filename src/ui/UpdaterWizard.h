#pragma once

// The updater wizard's window (TfrmAtualizadorBD): a fixed 507 x 383 window with a side
// picture, the notebook nb of eleven pages and a footer with the elapsed time, the logo
// and the Cancel, Back and Next buttons. It renders the engine's screen (AtualizadorBD,
// through VisaoAtualizador) and forwards every click and edit to the engine; the only
// work of its own is the backup file chooser and the "Backup" page's live output of the
// safety backup. Controls carry their names as objectName()s.

#include "appserver/DownloadArquivo.h"
#include "updater/SafetyBackup.h"
#include "updater/UpdaterEngine.h"

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QToolButton;
class QTreeWidget;

namespace backupov {

class TfrmAtualizadorBD : public QWidget, public VisaoAtualizador, private VisaoBackupSeguranca {
    Q_OBJECT
public:
    static constexpr int LarguraCliente = 507;
    static constexpr int AlturaCliente = 383;
    static constexpr int AlturaRodape = 82;
    static constexpr int LarguraLateral = 130;

    static constexpr const char* Caption = "Atualizador de Banco de Dados.";
    // The text of the "AtualizacaoCongelada" page.
    static const QString TextoCongelada;
    static constexpr const char* TituloDialogoBackup = "Salvar cópia de segurança.";
    static constexpr const char* FiltroDialogoBackup =
        "Arquivo de Cópia de Segurança do Firebird (*.fbk);;Todos os Arquivos (*.*)";

    // The window and its engine (page "Geral"). contexto and banco as for AtualizadorBD.
    TfrmAtualizadorBD(ContextoAtualizador contexto, db::FbConnection* banco,
                      QWidget* parent = nullptr);
    ~TfrmAtualizadorBD() override;

    AtualizadorBD& motor() { return *motor_; }

    // Shows the window centred on the screen and runs it until it closes (the auto-press
    // included); returns ConcluiuAtualizacao.
    bool executa();

    // The save dialog of btnx_carregar_contabil, set up (title, filter, suffix, file name).
    static void configuraDialogoBackup(QFileDialog& dialogo, const QString& arquivo);
    // Runs the chooser; returns the chosen path or nothing. Replaceable for tests.
    std::function<std::optional<QString>(const QString& inicial)> escolheArquivoBackup;
    // What pedeEncerramento does: by default quits the application once control returns
    // to its event loop.
    std::function<void()> aoPedirEncerramento;

    // The logo's left edge for a window width (width - 1.28 x the logo's width, rounded).
    static int posicaoLogo(int larguraJanela, int larguraLogo);

    // ---- VisaoAtualizador -----------------------------------------------------------------
    void mostra(const TelaAtualizador& tela) override;
    int adicionaScript(const QString& nome) override;
    void marcaScript(int linha) override;
    void fecha() override;
    void progresso(int posicao) override;
    void tempoDecorrido(const QString& texto) override;
    void linhaDetalhes(const QString& linha) override;
    void processaEventos() override;
    bool telaErroAtualizacao(const QString& memoText) override;
    void abreEditor(const QString& path) override;
    void mensagemSimples(const QString& texto) override;
    void pedeEncerramento() override;

protected:
    void closeEvent(QCloseEvent* evento) override;
    void resizeEvent(QResizeEvent* evento) override;

private:
    // ---- VisaoBackupSeguranca (the "Backup" page) -------------------------------------------
    void inicioBackup(const QString& alvoDigitado) override;
    void saidaLinhas(const QStringList& linhas) override;
    void saidaResumo(bool sucesso, const QString& texto) override;
    void fimBackup() override;

    void montaJanela();
    QWidget* montaPagina(int indice, const QString& nome);
    void executaBackupSeguranca();
    void escolheArquivo();

    ContextoAtualizador contexto_;
    db::FbConnection* banco_ = nullptr;
    std::unique_ptr<AtualizadorBD> motor_;
    bool fechando_ = false;
    bool saidaVazia_ = true; // edtOutPut holds no line yet

    QLabel* imgLateral_ = nullptr;
    QFrame* rodape_ = nullptr;
    QLabel* lblTempoDecorrido_ = nullptr;
    QLabel* imgLogo_ = nullptr;
    QPushButton* Btn_Cancelar_ = nullptr;
    QPushButton* btn_voltar_ = nullptr;
    QPushButton* Btn_Avancar_ = nullptr;
    QStackedWidget* nb_ = nullptr;

    QPushButton* btn_congelarAtualizar_ = nullptr;
    QCheckBox* chkBackup_ = nullptr;
    QPlainTextEdit* edComando_ = nullptr;
    QLabel* lblDispalyProcesso_ = nullptr;
    QLabel* lblNomeBD_ = nullptr;
    QProgressBar* pb_ = nullptr;
    QPushButton* btn_Detalhes_ = nullptr;
    QStackedWidget* nbOutPut_ = nullptr;
    QTreeWidget* lvScripts_ = nullptr;
    QPlainTextEdit* mOutPut_ = nullptr;
    QPlainTextEdit* memoAtencao_ = nullptr;
    QPushButton* Btn_Habilitar_ = nullptr;
    QLineEdit* edtBackup_ = nullptr;
    QToolButton* btnx_carregar_contabil_ = nullptr;
    QLabel* lblNomeArquivo_ = nullptr;
    QTextEdit* edtOutPut_ = nullptr;
    QLabel* lblMsgINI_ = nullptr;
    QPlainTextEdit* mIniConexao_ = nullptr;
};

} // namespace backupov
