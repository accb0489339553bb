#pragma once

// The restore window (TFrm_Restoure, "Utilitário de Restoure"): the operator picks a
// Firebird server, a backup file and a database file, and the window restores the one
// into the other through the server's service manager (backup/RestauraBanco), showing the
// server's verbose output as it arrives. Modal, without title-bar buttons, centred on the
// desktop; "&Fechar" closes it. The tray's "Restaurar" makes a fresh one each time:
//
//     janelas::TFrm_Restoure janela(settings.portaPadrao, settings.senhaRestauracao);
//     janela.exec();
//
// While one exists, TFrm_Restoure::MostraErroGlobal shows any error no code handled as a
// message box titled "Error!" (the application object calls it).
//
// Controls carry their names as objectName()s.

#include "backup/RestauraBanco.h"

#include <QDialog>
#include <QMessageBox>
#include <functional>

class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace backupov::janelas {

class TFrm_Restoure : public QDialog {
    Q_OBJECT
public:
    static const QString Titulo;
    static const QString TextoProgresso;
    static const QString FiltroOrigem;
    static const QString FiltroDestino;

    // porta: the default server's port ([Firebird] PortaPadrao); senha: the administrator
    // password ([Firebird] SenhaRestauracao).
    TFrm_Restoure(int porta, QString senha, QWidget* pai = nullptr);
    ~TFrm_Restoure() override;

    // Shows `texto` in a box titled "Error!" when a restore window exists; false (nothing
    // shown) otherwise.
    static bool MostraErroGlobal(const QString& texto);

    // The message boxes go through here: a real QMessageBox unless replaced.
    std::function<void(QMessageBox::Icon, const QString& titulo, const QString& texto)> caixa;

    bool restaurando() const { return restaurando_; }

    // The buttons' handlers.
    void BtnOrigemClick();
    void BtnDestinoClick();
    void Btn_RestaurarClick();

    void reject() override;

protected:
    void showEvent(QShowEvent* evento) override;

private:
    void mensagem(QMessageBox::Icon icone, const QString& titulo, const QString& texto);
    void mostraProgresso(bool visivel);

    QString senha_;
    QTabWidget* PageControl1_;
    QLineEdit* Edt_Servidor_;
    QLineEdit* Edt_Origem_;
    QLineEdit* Edt_Destino_;
    QPushButton* Btn_Restaurar_;
    QPushButton* Btn_Fechar_;
    QPlainTextEdit* Memo1_;
    QWidget* Pnl_Progresso_;
    QLabel* Lbl_Progresso_;
    QProgressBar* ProgressBar1_;
    // The save dialog's file name: "DADOS.Fdb" until the operator confirms another one.
    QString nomeDestino_;
    bool restaurando_ = false;
    bool centrada_ = false;
};

} // namespace backupov::janelas
