/*
 * Shows and edits the agent's settings record in a four-page dialog. The constructor builds the
 * pages, opens registro_, copies it into the widgets (mostraRegistro) and disables the pages.
 * Alterar puts the record in edit mode, Salvar copies the widgets back (coletaRegistro) and
 * writes, and Cancelar drops the edits; each returns to view mode only when it succeeds. The last
 * page lists the additional backups through editor_ and is refilled on each visit and after each
 * addition. Boxes and the file chooser go through the replaceable mensagem, confirma and
 * escolheArquivo, and closing reopens the record.
 */
#include "ui/SettingsWindow.h"

#include "common/ProgramLog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace backupov {

namespace {

// Title of the boxes raised by the additional-backups page.
const QString TituloAplicacao = QStringLiteral("Backup-OV");

// The mask "!90:00;1;_" of the time: first digit optional, the others required, the
// colon kept in the text, "_" for a blank. Qt's mask letters are the other way round
// ("0" optional, "9" required).
const QString MascaraHora = QStringLiteral("09:99;_");

// One check box: the record column it loads and saves, its caption, and an optional tooltip
// (nullptr for none).
struct Marca {
    const char* coluna;
    const char* caption;
    const char* dica;
};

// The day boxes sit in one row, in the order they have here.
const Marca MarcasDias[] = {{"SEG", "Seg", nullptr}, {"TER", "Ter", nullptr},
                            {"QUA", "Qua", nullptr}, {"QUI", "Qui", nullptr},
                            {"SEX", "Sex", nullptr}, {"SAB", "Sab", nullptr},
                            {"DOM", "Dom", nullptr}};

// Each option gets a full-width grid row of its own, from row 2 down, in this order.
const Marca MarcasOpcoes[] = {
    {"ENVIARVIAFTP", "Enviar banco via FTP",
     "Marque esta opção para enviar uma cópia para o servidor da Orvane Sistemas!!"},
    {"INICIAWINDOWS", "Iniciar junto com o Windows",
     "Marque esta opção para iniciar junto com o windows!!"},
    {"BKPAUTOMATICO", "Fazer backup automático ",
     "Marque esta opção para fazer o backup de acordo com o horário determinado\n"
     "Atenção esta opção desmarcada não irá fazer o backup automaticamente, \n"
     "somente manual!!"},
    {"VERIFICA_ATUALIZACOES", "Verifica Atualizações de Versão", nullptr},
    {"BKPEMAIL", "Habilitar Solicitação de Backup",
     "Marque esta opção para que o backup possa ser iniciado pela Orvane Sistemas!!"},
    {"BACKUP_LOCAL", "Gravar backup no servidor local",
     "Marque esta opção para que o sistema armazene tambem uma \ncópia do backup local!"}};

} // namespace

// Draws the grid's 16x16 pictures by number: 0 is a cross, 1 a ticked box, 2 an empty box and 4 a
// padlock, and any other number gives a transparent image. celula turns a cell's stored text into
// this number.
QPixmap TFrm_Configuracoes::imagem(int numero) {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    switch (numero) {
    case 0: // remove: a red cross
        g.setPen(QPen(QColor(200, 30, 30), 2.5));
        g.drawLine(4, 4, 12, 12);
        g.drawLine(12, 4, 4, 12);
        break;
    case 1: // ticked box
    case 2: // unticked box
        g.setPen(QPen(QColor(60, 60, 60), 1));
        g.setBrush(Qt::white);
        g.drawRect(2, 2, 11, 11);
        if (numero == 1) {
            g.setPen(QPen(QColor(20, 130, 20), 2));
            g.drawLine(4, 8, 7, 11);
            g.drawLine(7, 11, 12, 4);
        }
        break;
    case 4: // the agent's own system: a grey padlock
        g.setPen(QPen(QColor(120, 120, 120), 1.5));
        g.setBrush(Qt::NoBrush);
        g.drawArc(5, 2, 6, 8, 0, 180 * 16);
        g.setBrush(QColor(150, 150, 150));
        g.drawRect(4, 7, 8, 7);
        break;
    default:
        break;
    }
    return p;
}

// editor_ is built from fields of c_, which has already been moved in, so c_ must come before
// editor_ in the class's member order.
TFrm_Configuracoes::TFrm_Configuracoes(ContextoConfiguracoes contexto, QWidget* parent)
    : QDialog(parent), c_(std::move(contexto)),
      editor_(ContextoBackupsAdicionais{c_.conexao, c_.lista, c_.menu, c_.icones, c_.dadosIni}) {
    setObjectName(QStringLiteral("Frm_Configuracoes"));
    setWindowTitle(QStringLiteral("Configurações"));
    // The dialog survives its close; closeEvent ends a running exec through done instead.
    setAttribute(Qt::WA_DeleteOnClose, false);
    // These are the default implementations of the three replaceable members; any of them can be
    // swapped for one that shows no window.
    mensagem = [this](const QString& titulo, const QString& texto, QMessageBox::Icon icone) {
        QMessageBox box(icone, titulo, texto, QMessageBox::Ok, this);
        box.exec();
    };
    confirma = [this](const QString& titulo, const QString& texto) {
        return QMessageBox::question(this, titulo, texto, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    };
    escolheArquivo = [this] { return QFileDialog::getOpenFileName(this); };

    auto* raiz = new QVBoxLayout(this);
    Pnl_Principal = new QTabWidget(this);
    Pnl_Principal->setObjectName(QStringLiteral("Pnl_Principal"));
    const char* paginas[] = {"Configurações Gerais", "Configurações de Conexão",
                             "Configuração de Portas", "Backups Adic."};
    for (const char* titulo : paginas) {
        auto* p = new QWidget;
        Pnl_Principal->addTab(p, QString::fromUtf8(titulo));
    }
    montaGeral(Pnl_Principal->widget(0));
    montaConexao(Pnl_Principal->widget(1));
    montaPortas(Pnl_Principal->widget(2));
    montaAdicionais(Pnl_Principal->widget(3));
    raiz->addWidget(Pnl_Principal, 1);

    auto* barra = new QHBoxLayout;
    barra->addStretch(1);
    Btn_Alterar = new QPushButton(QStringLiteral("&Alterar"), this);
    Btn_Salvar = new QPushButton(QStringLiteral("&Salvar"), this);
    Btn_Cancelar = new QPushButton(QStringLiteral("&Cancelar"), this);
    Btn_Sair = new QPushButton(QStringLiteral("&Sair"), this);
    for (QPushButton* b : {Btn_Alterar, Btn_Salvar, Btn_Cancelar, Btn_Sair}) {
        b->setAutoDefault(false);
        barra->addWidget(b);
    }
    raiz->addLayout(barra);
    connect(Btn_Alterar, &QPushButton::clicked, this, &TFrm_Configuracoes::Alterar);
    connect(Btn_Salvar, &QPushButton::clicked, this, &TFrm_Configuracoes::Salvar);
    connect(Btn_Cancelar, &QPushButton::clicked, this, &TFrm_Configuracoes::Cancelar);
    connect(Btn_Sair, &QPushButton::clicked, this, &QWidget::close);
    // Index 3 is the Backups Adic. page, whose combo and grid are refilled from editor_ each time
    // it is chosen, not only once.
    connect(Pnl_Principal, &QTabWidget::currentChanged, this, [this](int i) {
        if (i == 3) {
            PreencheBackupsAdicionais();
        }
    });

    // On creation: the record (re)opened, the first page showing, view mode.
    registro_.abre(c_.conexao);
    mostraRegistro();
    Pnl_Principal->setCurrentIndex(0);
    // In view mode the tab widget is disabled, which takes all its pages' controls with it, and
    // only Alterar and Sair are active.
    modo(false);
    resize(640, 430);
}

void TFrm_Configuracoes::montaGeral(QWidget* pagina) {
    auto* g = new QGridLayout(pagina);
    g->addWidget(new QLabel(QStringLiteral("Horário Backup...:")), 0, 0);
    DB_HORABKP = new QLineEdit;
    DB_HORABKP->setObjectName(QStringLiteral("DB_HORABKP"));
    DB_HORABKP->setInputMask(MascaraHora);
    DB_HORABKP->setMaxLength(5);
    DB_HORABKP->setFixedWidth(60);
    g->addWidget(DB_HORABKP, 0, 1);
    g->addWidget(new QLabel(QStringLiteral("Formato 24hs")), 0, 2);
    g->addWidget(new QLabel(QStringLiteral("Dias da Semana.......:")), 1, 0);
    auto* dias = new QHBoxLayout;
    for (const Marca& m : MarcasDias) {
        auto* cb = new QCheckBox(QString::fromUtf8(m.caption));
        cb->setObjectName(QStringLiteral("DB_") + QLatin1String(m.coluna));
        // marcas maps each column name to its box. mostraRegistro and coletaRegistro walk this
        // map, so a new entry in MarcasDias or MarcasOpcoes is loaded and saved without further
        // code.
        marcas.insert(QLatin1String(m.coluna), cb);
        dias->addWidget(cb);
    }
    dias->addStretch(1);
    g->addLayout(dias, 1, 1, 1, 3);
    int linha = 2;
    for (const Marca& m : MarcasOpcoes) {
        auto* cb = new QCheckBox(QString::fromUtf8(m.caption));
        // Object names are DB_ followed by the column, as in DB_SEG.
        cb->setObjectName(QStringLiteral("DB_") + QLatin1String(m.coluna));
        if (m.dica != nullptr) {
            cb->setToolTip(QString::fromUtf8(m.dica));
        }
        marcas.insert(QLatin1String(m.coluna), cb);
        g->addWidget(cb, linha++, 0, 1, 4);
    }
    Chk_Comparando = new QCheckBox(QStringLiteral("Comparando arquivos"));
    // The box only displays a state: Atualizar sets it from monitorTrabalhando on each show and on
    // each press of the Atualizar button.
    Chk_Comparando->setEnabled(false);
    Btn_Atualizar = new QPushButton(QStringLiteral("Atualizar"));
    Btn_Atualizar->setAutoDefault(false);
    g->addWidget(Chk_Comparando, linha, 0, 1, 2);
    g->addWidget(Btn_Atualizar, linha, 2);
    g->setRowStretch(linha + 1, 1);
    g->setColumnStretch(3, 1);
    connect(Btn_Atualizar, &QPushButton::clicked, this, &TFrm_Configuracoes::Atualizar);
}

void TFrm_Configuracoes::montaConexao(QWidget* pagina) {
    auto* g = new QGridLayout(pagina);
    g->addWidget(new QLabel(QStringLiteral("Entidade.:")), 0, 0);
    DB_ENTIDADEFTP = new QLineEdit;
    DB_ENTIDADEFTP->setObjectName(QStringLiteral("DB_ENTIDADEFTP"));
    // textEdited fires only on typing, not on setText, so the rewrite below does not call this
    // handler again, and the cursor is put back where it was. Example: typing "abc" shows "ABC"
    // with the cursor after the C.
    connect(DB_ENTIDADEFTP, &QLineEdit::textEdited, this, [this](const QString& t) {
        const QString maiusculo = t.toUpper();
        if (maiusculo != t) {
            const int pos = DB_ENTIDADEFTP->cursorPosition();
            DB_ENTIDADEFTP->setText(maiusculo);
            DB_ENTIDADEFTP->setCursorPosition(pos);
        }
    });
    g->addWidget(DB_ENTIDADEFTP, 0, 1, 1, 2);
    auto* grupo = new QGroupBox(QStringLiteral("Tipo Conexão do FTP"));
    auto* gl = new QGridLayout(grupo);
    Rdb_Ftp = new QRadioButton(QStringLiteral("FTP "));
    Rdb_Sftp = new QRadioButton(QStringLiteral("SFTP"));
    gl->addWidget(Rdb_Ftp, 0, 0);
    gl->addWidget(Rdb_Sftp, 0, 1);
    g->addWidget(grupo, 1, 0, 1, 3);
    Btn_TestaFtp = new QPushButton(QStringLiteral("&Testar Conexão com FTP"));
    Btn_TestaMySql = new QPushButton(QStringLiteral("&Testar Conexão com MySql"));
    Btn_TestaFtp->setAutoDefault(false);
    Btn_TestaMySql->setAutoDefault(false);
    g->addWidget(Btn_TestaFtp, 2, 0, 1, 2);
    g->addWidget(Btn_TestaMySql, 3, 0, 1, 2);
    g->setRowStretch(4, 1);
    g->setColumnStretch(2, 1);
    connect(Btn_TestaFtp, &QPushButton::clicked, this, &TFrm_Configuracoes::TestaFtp);
    connect(Btn_TestaMySql, &QPushButton::clicked, this, &TFrm_Configuracoes::TestaMySql);
}

void TFrm_Configuracoes::montaPortas(QWidget* pagina) {
    auto* g = new QGridLayout(pagina);
    g->addWidget(new QLabel(QStringLiteral("Proxy Server............:")), 0, 0);
    DB_PROXYSERVER = new QLineEdit;
    g->addWidget(DB_PROXYSERVER, 0, 1);
    g->addWidget(new QLabel(QStringLiteral("Proxy porta............:")), 1, 0);
    DB_PROXYPORT = new QLineEdit;
    // Only whole numbers from 0 to 65535 can be typed; the field can still be left empty.
    DB_PROXYPORT->setValidator(new QIntValidator(0, 65535, DB_PROXYPORT));
    DB_PROXYPORT->setFixedWidth(80);
    g->addWidget(DB_PROXYPORT, 1, 1, Qt::AlignLeft);
    g->setRowStretch(2, 1);
}

void TFrm_Configuracoes::montaAdicionais(QWidget* pagina) {
    auto* v = new QVBoxLayout(pagina);
    auto* g = new QGridLayout;
    g->addWidget(new QLabel(QStringLiteral("Sistema")), 0, 0);
    Cmb_Sistema = new QComboBox;
    Cmb_Sistema->setEditable(false);
    g->addWidget(Cmb_Sistema, 0, 1);
    Lbl_Descricao = new QLabel(QStringLiteral("Descrição"));
    Edt_Descricao = new QLineEdit;
    g->addWidget(Lbl_Descricao, 0, 2);
    g->addWidget(Edt_Descricao, 0, 3, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("Host")), 1, 0);
    Edt_Host = new QLineEdit;
    g->addWidget(Edt_Host, 1, 1);
    g->addWidget(new QLabel(QStringLiteral("Porta")), 1, 2);
    Edt_Porta = new QLineEdit;
    Edt_Porta->setFixedWidth(70);
    g->addWidget(Edt_Porta, 1, 3);
    g->addWidget(new QLabel(QStringLiteral("Caminho")), 2, 0);
    Edt_Caminho = new QLineEdit;
    g->addWidget(Edt_Caminho, 2, 1, 1, 3);
    Btn_Caminho = new QPushButton(QStringLiteral("..."));
    Btn_Caminho->setFixedWidth(30);
    Btn_Caminho->setAutoDefault(false);
    g->addWidget(Btn_Caminho, 2, 4);
    Btn_Adicionar = new QPushButton(QStringLiteral("Adicionar"));
    Btn_Adicionar->setAutoDefault(false);
    g->addWidget(Btn_Adicionar, 3, 4);
    v->addLayout(g);

    // The grid starts with one empty row; PreencheBackupsAdicionais sets the real row count.
    Grd_Sistemas = new QTableWidget(1, 7);
    Grd_Sistemas->setObjectName(QStringLiteral("Grd_Sistemas"));
    Grd_Sistemas->setHorizontalHeaderLabels({QString(), QStringLiteral("Código"),
                                             QStringLiteral("Descrição"), QStringLiteral("Caminho"),
                                             QStringLiteral("Sel"), QString(), QString()});
    Grd_Sistemas->horizontalHeader()->setMinimumSectionSize(0);
    // The last width is 0, which the setMinimumSectionSize(0) above allows.
    const int larguras[] = {15, 44, 108, 379, 36, 36, 0};
    for (int i = 0; i < 7; ++i) {
        Grd_Sistemas->setColumnWidth(i, larguras[i]);
    }
    Grd_Sistemas->setColumnHidden(ColPadrao, true);
    Grd_Sistemas->horizontalHeader()->setSectionResizeMode(ColPath, QHeaderView::Stretch);
    Grd_Sistemas->verticalHeader()->setVisible(false);
    Grd_Sistemas->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grd_Sistemas->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells are never edited in place, so a double click only reaches CelulaDuploClique.
    Grd_Sistemas->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grd_Sistemas->setIconSize(QSize(16, 16));
    v->addWidget(Grd_Sistemas, 1);

    connect(Cmb_Sistema, &QComboBox::currentIndexChanged, this,
            &TFrm_Configuracoes::sistemaEscolhido);
    connect(Btn_Caminho, &QPushButton::clicked, this, [this] {
        // A cancelled chooser returns an empty name, which leaves the current path in place; with
        // no chooser set, nothing changes.
        const QString arquivo = escolheArquivo ? escolheArquivo() : QString();
        if (!arquivo.isEmpty()) {
            Edt_Caminho->setText(arquivo);
        }
    });
    connect(Btn_Adicionar, &QPushButton::clicked, this, &TFrm_Configuracoes::Adicionar);
    connect(Grd_Sistemas, &QTableWidget::cellDoubleClicked, this,
            &TFrm_Configuracoes::CelulaDuploClique);
}

void TFrm_Configuracoes::modo(bool edicao) {
    // Edit mode enables Salvar, Cancelar and the pages and disables Alterar and Sair, so the
    // dialog cannot be left through Sair while editing.
    Btn_Alterar->setEnabled(!edicao);
    Btn_Salvar->setEnabled(edicao);
    Btn_Cancelar->setEnabled(edicao);
    Btn_Sair->setEnabled(!edicao);
    Pnl_Principal->setEnabled(edicao);
}

void TFrm_Configuracoes::mostraRegistro() {
    const QString hora = registro_.valor(QStringLiteral("HORABKP"));
    DB_HORABKP->setText(hora);
    for (auto it = marcas.cbegin(); it != marcas.cend(); ++it) {
        // A box is ticked only for the exact text "1"; an empty or any other value shows it
        // cleared.
        it.value()->setChecked(registro_.valor(it.key()) == QLatin1String("1"));
    }
    DB_ENTIDADEFTP->setText(registro_.valor(QStringLiteral("ENTIDADEFTP")));
    const QString tipo = registro_.valor(QStringLiteral("TIPO_ENVIO_FTP"));
    Rdb_Ftp->setChecked(tipo == QLatin1String("0"));
    Rdb_Sftp->setChecked(tipo == QLatin1String("1"));
    // Qt will not uncheck the checked button of an auto-exclusive group, so the flag is lifted
    // around the uncheck.
    if (tipo != QLatin1String("0") && tipo != QLatin1String("1")) {
        Rdb_Ftp->setAutoExclusive(false);
        Rdb_Ftp->setChecked(false);
        Rdb_Sftp->setChecked(false);
        Rdb_Ftp->setAutoExclusive(true);
    }
    DB_PROXYSERVER->setText(registro_.valor(QStringLiteral("PROXYSERVER")));
    DB_PROXYPORT->setText(registro_.valor(QStringLiteral("PROXYPORT")));
}

void TFrm_Configuracoes::coletaRegistro() {
    registro_.setValor(QStringLiteral("HORABKP"), DB_HORABKP->text());
    for (auto it = marcas.cbegin(); it != marcas.cend(); ++it) {
        registro_.setValor(it.key(),
                           it.value()->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    }
    registro_.setValor(QStringLiteral("ENTIDADEFTP"), DB_ENTIDADEFTP->text());
    // With neither button chosen, the stored TIPO_ENVIO_FTP is left as it was; otherwise SFTP
    // writes "1" and FTP writes "0".
    if (Rdb_Ftp->isChecked() || Rdb_Sftp->isChecked()) {
        registro_.setValor(QStringLiteral("TIPO_ENVIO_FTP"),
                           Rdb_Sftp->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    }
    registro_.setValor(QStringLiteral("PROXYSERVER"), DB_PROXYSERVER->text());
    registro_.setValor(QStringLiteral("PROXYPORT"), DB_PROXYPORT->text());
}

void TFrm_Configuracoes::Alterar() {
    registro_.edita();
    modo(true);
}

void TFrm_Configuracoes::Salvar() {
    coletaRegistro();
    try {
        // The widgets are copied into the record before the write, which can throw ConfigError.
        registro_.grava(c_.conexao);
    } catch (const ConfigError& e) {
        // A value the column cannot hold: the record stays in edit mode to be mended.
        mensagem(QStringLiteral("Erro."), e.message(), QMessageBox::Warning);
        return;
    }
    // The fields are reloaded from the record after the write, so they show what was stored.
    mostraRegistro();
    mensagem(QStringLiteral("Informação!"), QStringLiteral("Configuração salva com sucesso!"),
             QMessageBox::Information);
    modo(false);
}

void TFrm_Configuracoes::Cancelar() {
    if (!confirma(QStringLiteral("Confirmação!"),
                  QStringLiteral("A alteração não será gravada! Deseja continuar?"))) {
        return;
    }
    // A confirmed cancel drops the record's edits and reloads the fields; a refusal leaves edit
    // mode on.
    registro_.cancela();
    mostraRegistro();
    modo(false);
}

void TFrm_Configuracoes::Atualizar() {
    // The box is unticked when no monitorTrabalhando callback is set.
    Chk_Comparando->setChecked(c_.monitorTrabalhando && c_.monitorTrabalhando());
}

void TFrm_Configuracoes::TestaFtp() {
    // "0" (FTP) when that is chosen, anything else is SFTP.
    const int tipo = Rdb_Ftp->isChecked() ? 0 : 1;
    bool ok = false;
    try {
        // A missing callback counts as a failure; an exception is logged and also ends in the
        // failure box.
        ok = c_.testaFtp && c_.testaFtp(tipo);
    } catch (const std::exception& e) {
        GravaLog(QStringLiteral("Testar Conexão com FTP"), QString::fromUtf8(e.what()));
    }
    if (ok) {
        mensagem(QStringLiteral("Informação!"), QStringLiteral("Conexão com ftp OK!"),
                 QMessageBox::Information);
    } else {
        mensagem(QStringLiteral("Erro."),
                 QStringLiteral("Não foi possível conectar com o servidor ftp. \nVerifique a "
                                "porta 21 com o administrador da rede."),
                 QMessageBox::Critical);
    }
}

void TFrm_Configuracoes::TestaMySql() {
    bool ok = false;
    try {
        // Here an exception only turns into a failure, with no log entry.
        ok = c_.testaMySql && c_.testaMySql();
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) {
        mensagem(QStringLiteral("Informação."), QStringLiteral("Conexão com MySql OK."),
                 QMessageBox::Information);
    } else {
        mensagem(QStringLiteral("Erro."),
                 QStringLiteral("Não foi possível conectar com MySql. \nVerifique a porta 3306 "
                                "e/ou firewall com o administrador da rede."),
                 QMessageBox::Critical);
    }
}

void TFrm_Configuracoes::sistemaEscolhido(int indice) {
    // Entry 0 of the combo takes a free description, so only then are the description label and
    // field shown.
    const bool outros = indice == 0;
    Lbl_Descricao->setVisible(outros);
    Edt_Descricao->setVisible(outros);
}

void TFrm_Configuracoes::celula(int linha, int coluna, const QString& texto, bool comImagem) {
    // A picture cell shows no text. Its icon comes from imagem with the text as a number, and the
    // raw value stays under Qt::UserRole, where CelulaDuploClique reads it back. Example: "1"
    // gives the ticked box.
    auto* item = new QTableWidgetItem(comImagem ? QString() : texto);
    item->setData(Qt::UserRole, texto);
    if (comImagem) {
        item->setIcon(QIcon(imagem(texto.toInt())));
    }
    const int cinza = linha % 2 == 0 ? 220 : 235; // row 1 (index 0) is odd
    item->setBackground(QColor(cinza, cinza, cinza));
    Grd_Sistemas->setItem(linha, coluna, item);
}

void TFrm_Configuracoes::PreencheBackupsAdicionais() {
    {
        // Signals are blocked while the combo is refilled, so sistemaEscolhido is not called for
        // each item; it runs once afterwards.
        const QSignalBlocker bloqueio(Cmb_Sistema);
        Cmb_Sistema->clear();
        for (const EntradaSistema& e : editor_.sistemas()) {
            Cmb_Sistema->addItem(e.descricao, e.codigo);
        }
        // On an empty list Qt keeps the index at -1, and Adicionar then reports that no system is
        // chosen.
        Cmb_Sistema->setCurrentIndex(0);
    }
    sistemaEscolhido(Cmb_Sistema->currentIndex());
    const std::vector<LinhaGradeSistema> linhas = editor_.grade();
    // clearContents removes the old items but keeps the row count. The count is then set to the
    // new list's size, at least 1, so an empty list shows one blank row.
    Grd_Sistemas->clearContents();
    Grd_Sistemas->setRowCount(std::max<int>(1, static_cast<int>(linhas.size())));
    int i = 0;
    for (const LinhaGradeSistema& l : linhas) {
        // Every row gets the same seven cells, and only SELECAO and REMOVER are drawn as pictures.
        celula(i, ColFixa, QString(), false);
        celula(i, ColCodigo, QString::number(l.CODIGO), false);
        celula(i, ColDescricao, l.DESCRICAO, false);
        celula(i, ColPath, l.PATH, false);
        celula(i, ColSelecao, l.SELECAO, true);
        celula(i, ColRemover, l.REMOVER, true);
        celula(i, ColPadrao, QString::number(l.PADRAO), false);
        ++i;
    }
}

void TFrm_Configuracoes::Adicionar() {
    EditorBackupsAdicionais::Pedido p;
    // With no entry chosen, currentData is invalid and its toInt gives 0, so semSistema carries
    // that case to verifica.
    p.semSistema = Cmb_Sistema->currentIndex() < 0;
    p.codigo = Cmb_Sistema->currentData().toInt();
    p.texto = Cmb_Sistema->currentText();
    p.descricaoVisivel = !Edt_Descricao->isHidden();
    p.descricao = Edt_Descricao->text();
    p.host = Edt_Host->text();
    p.porta = Edt_Porta->text();
    p.caminho = Edt_Caminho->text();
    // Nothing is written until verifica passes; a failure shows its text, focuses the field it
    // names and returns.
    const auto falha = EditorBackupsAdicionais::verifica(p);
    if (falha != EditorBackupsAdicionais::Falha::Nenhuma) {
        mensagem(TituloAplicacao, EditorBackupsAdicionais::mensagem(falha), QMessageBox::NoIcon);
        using F = EditorBackupsAdicionais::Falha;
        // Any failure not named here, such as the port, focuses Edt_Porta.
        QWidget* campo = falha == F::Sistema     ? static_cast<QWidget*>(Cmb_Sistema)
                         : falha == F::Descricao ? Edt_Descricao
                         : falha == F::Host      ? Edt_Host
                         : falha == F::Caminho   ? Edt_Caminho
                                                 : Edt_Porta;
        campo->setFocus();
        // Line edits other than the description get their text selected, so typing replaces it.
        if (auto* edit = qobject_cast<QLineEdit*>(campo); edit && falha != F::Descricao) {
            edit->selectAll();
        }
        return;
    }
    try {
        // The callback asks the operator whether to replace an existing database for the system;
        // editor_ decides when to call it.
        editor_.adiciona(p, [this] {
            return confirma(
                TituloAplicacao,
                QStringLiteral("Ja existe um banco para esse sistema, deseja substitui-lo?"));
        });
    } catch (const ConfigError& e) {
        GravaLog(QStringLiteral("Backups Adic."), e.message());
        mensagem(QStringLiteral("Erro."), e.message(), QMessageBox::Critical);
        return;
    }
    QApplication::processEvents();
    // The grid is rebuilt from editor_, so it shows the new entry.
    PreencheBackupsAdicionais();
}

void TFrm_Configuracoes::CelulaDuploClique(int linha, int coluna) {
    QTableWidgetItem* codigoItem = Grd_Sistemas->item(linha, ColCodigo);
    QTableWidgetItem* item = Grd_Sistemas->item(linha, coluna);
    // A blank row, such as the one shown for an empty list, has no items and is ignored.
    if (codigoItem == nullptr || item == nullptr) {
        return;
    }
    const int codigo = codigoItem->text().toInt();
    if (coluna == ColSelecao) {
        // The editor returns the new selection value, which celula draws again.
        const QString nova = editor_.alternaSelecao(codigo, item->data(Qt::UserRole).toString());
        celula(linha, ColSelecao, nova, true);
    } else if (coluna == ColRemover && item->data(Qt::UserRole).toString() == QLatin1String("0")) {
        if (editor_.remove(codigo)) {
            Grd_Sistemas->removeRow(linha);
        }
    }
}

void TFrm_Configuracoes::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The monitor state box is refreshed on every show.
    Atualizar();
}

void TFrm_Configuracoes::reject() {
    // Escape and the window's close both end in closeEvent, so its reload runs either way.
    close();
}

void TFrm_Configuracoes::closeEvent(QCloseEvent* e) {
    // fechando_ makes the reload run once, even if close is called again.
    if (!fechando_) {
        fechando_ = true;
        // The record is reopened from the connection, which drops any unsaved edit, and the fields
        // show it again.
        registro_.abre(c_.conexao);
        mostraRegistro();
        // The main record is reopened too, when a callback for it is set.
        if (c_.reabreRegistroPrincipal) {
            c_.reabreRegistroPrincipal();
        }
        c_.lista.setFiltered(true);
    }
    QDialog::closeEvent(e);
    // done(Accepted) ends a running exec with Accepted, however the dialog was closed.
    QDialog::done(QDialog::Accepted);
}

} // namespace backupov
