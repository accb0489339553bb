#pragma once

// The settings window: the configuration record on three pages, the connection tests and
// the extra database entries on the fourth. Modal, released when closed.

#include "shell/SettingsEditor.h"

#include <QDialog>
#include <QMap>
#include <QMessageBox>
#include <QPixmap>
#include <functional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;

namespace backupov {

// What the window works on, all owned by the main controller.
struct ContextoConfiguracoes {
    db::FbConnection& conexao;
    ListaSistemas& lista;
    MenuBandeja& menu;
    const ListaIconesSistema& icones;
    QString dadosIni;
    // Closes and reopens the controller's configuration record (its after-open effects:
    // the timers and the start with the desktop).
    std::function<void()> reabreRegistroPrincipal{};
    // The transfer-server test with the chosen kind (0 FTP, 1 SFTP); the central
    // database's reconnection. Empty: the test fails.
    std::function<bool(int tipo)> testaFtp{};
    std::function<bool()> testaMySql{};
    // Whether the directory monitor is comparing files now.
    std::function<bool()> monitorTrabalhando{};
};

class TFrm_Configuracoes : public QDialog {
    Q_OBJECT
public:
    // The grid's columns.
    enum Coluna { ColFixa, ColCodigo, ColDescricao, ColPath, ColSelecao, ColRemover, ColPadrao };

    explicit TFrm_Configuracoes(ContextoConfiguracoes contexto, QWidget* parent = nullptr);

    // The boxes the window shows; tests answer them instead. `confirma` answers Yes/No.
    std::function<void(const QString& titulo, const QString& texto, QMessageBox::Icon)> mensagem;
    std::function<bool(const QString& titulo, const QString& texto)> confirma;
    // The file-open dialog of "...".
    std::function<QString()> escolheArquivo;

    // The buttons and pages, by their names.
    QPushButton* Btn_Alterar = nullptr;
    QPushButton* Btn_Salvar = nullptr;
    QPushButton* Btn_Cancelar = nullptr;
    QPushButton* Btn_Sair = nullptr;
    QTabWidget* Pnl_Principal = nullptr;
    QLineEdit* DB_HORABKP = nullptr;
    QMap<QString, QCheckBox*> marcas; // column -> check box
    QCheckBox* Chk_Comparando = nullptr;
    QPushButton* Btn_Atualizar = nullptr;
    QLineEdit* DB_ENTIDADEFTP = nullptr;
    QRadioButton* Rdb_Ftp = nullptr;
    QRadioButton* Rdb_Sftp = nullptr;
    QPushButton* Btn_TestaFtp = nullptr;
    QPushButton* Btn_TestaMySql = nullptr;
    QLineEdit* DB_PROXYSERVER = nullptr;
    QLineEdit* DB_PROXYPORT = nullptr;
    QComboBox* Cmb_Sistema = nullptr;
    QLabel* Lbl_Descricao = nullptr;
    QLineEdit* Edt_Descricao = nullptr;
    QLineEdit* Edt_Host = nullptr;
    QLineEdit* Edt_Porta = nullptr;
    QLineEdit* Edt_Caminho = nullptr;
    QPushButton* Btn_Caminho = nullptr;
    QPushButton* Btn_Adicionar = nullptr;
    QTableWidget* Grd_Sistemas = nullptr;

    // The handlers, as the buttons and the grid call them.
    void Alterar();
    void Salvar();
    void Cancelar();
    void Atualizar();
    void TestaFtp();
    void TestaMySql();
    void Adicionar();
    void PreencheBackupsAdicionais();
    void CelulaDuploClique(int linha, int coluna);

    // The grid's images: 0 remove, 1 ticked, 2 unticked, 4 not removable.
    static QPixmap imagem(int numero);

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void montaGeral(QWidget* pagina);
    void montaConexao(QWidget* pagina);
    void montaPortas(QWidget* pagina);
    void montaAdicionais(QWidget* pagina);
    void modo(bool edicao);
    void mostraRegistro();
    void coletaRegistro();
    void sistemaEscolhido(int indice);
    void celula(int linha, int coluna, const QString& texto, bool comImagem);

    ContextoConfiguracoes c_;
    RegistroConfiguracaoEditavel registro_;
    EditorBackupsAdicionais editor_;
    bool fechando_ = false;
};

} // namespace backupov
