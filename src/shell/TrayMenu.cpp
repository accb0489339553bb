/*
 * Builds the tray menu as a vector of items, pushes the whole vector to the FaceBandeja after each
 * change, and dispatches clicks on those items to commands. Items are either systems, whose tag is
 * the system code, or the fixed tail of commands that fixos appends. MenuInicial and MontaMenu
 * rebuild everything, while insereSistemaNoTopo and removeSistema edit the vector in place.
 * ComandosBandeja maps each item's action to a callback of its context, any of which may be unset,
 * and clique catches every exception a command throws.
 */
#include "shell/TrayMenu.h"

#include "common/ProgramLog.h"
#include "common/SilentAbort.h"

#include <QFileInfo>

namespace backupov {

namespace {

// A separator carries only its action and a "-" caption.
ItemMenuBandeja separador() {
    ItemMenuBandeja s;
    s.acao = ItemMenuBandeja::Acao::Separador;
    s.caption = QStringLiteral("-");
    return s;
}

ItemMenuBandeja fixo(ItemMenuBandeja::Acao acao, const char* nome, const QString& caption,
                     int imagem, bool visivel = true) {
    ItemMenuBandeja i;
    i.acao = acao;
    i.nome = QString::fromLatin1(nome);
    i.caption = caption;
    i.imagem = imagem;
    i.visivel = visivel;
    return i;
}

ItemMenuBandeja sistema(const RegistroSistema& r, QByteArray picture) {
    ItemMenuBandeja i;
    i.acao = ItemMenuBandeja::Acao::Sistema;
    i.caption = r.DESCRICAO;
    i.tag = r.CODIGO;
    i.picture = std::move(picture);
    return i;
}

} // namespace

MenuBandeja::MenuBandeja(FaceBandeja& bandeja) : bandeja_(bandeja) {}

// Systems keep the order of visiveis and use the record's own ICONE, with an empty picture when
// there is none.
void MenuBandeja::MenuInicial(const std::vector<RegistroSistema>& visiveis,
                              const ListaIconesSistema& icones) {
    itens_.clear();
    for (const RegistroSistema& r : visiveis) {
        itens_.push_back(sistema(r, r.ICONE ? icones.picture(*r.ICONE) : QByteArray()));
    }
    // The initial build captions the resend item "Renviar Backup", whereas MontaMenu uses
    // "Reenviar backup".
    fixos(QStringLiteral("Renviar Backup"));
    publica();
}

// Only the caption and code are used. The item goes before every other item, and the menu is
// republished.
void MenuBandeja::insereSistemaNoTopo(const QString& caption, int tag, const QByteArray& picture) {
    RegistroSistema r;
    r.DESCRICAO = caption;
    r.CODIGO = tag;
    itens_.insert(itens_.begin(), sistema(r, picture));
    publica();
}

// Only system items match, so a fixed item is never found by its tag.
bool MenuBandeja::temSistema(int tag) const {
    for (const ItemMenuBandeja& i : itens_) {
        if (i.acao == Acao::Sistema && i.tag == tag) {
            return true;
        }
    }
    return false;
}

// Removes the first matching system item and republishes; false means nothing changed and nothing
// was published.
bool MenuBandeja::removeSistema(int tag) {
    for (auto it = itens_.begin(); it != itens_.end(); ++it) {
        if (it->acao == Acao::Sistema && it->tag == tag) {
            itens_.erase(it);
            publica();
            return true;
        }
    }
    return false;
}

void MenuBandeja::MontaMenu(const std::vector<RegistroSistema>& visiveis,
                            const ListaIconesSistema& icones) {
    // "Mostrar Andamento" belongs to the progress window, not to the systems: a rebuild
    // during a hidden run (the settings command refused while a backup runs) keeps it, so
    // the operator can still bring the window back.
    const ItemMenuBandeja* andamento = item(Acao::MostrarAndamento);
    const bool andamentoVisivel = andamento != nullptr && andamento->visivel;

    itens_.clear();
    for (const RegistroSistema& r : visiveis) {
        // Inserting each item at the front reverses the order of visiveis. Here the icons come
        // from pictureFor by code, not from ICONE.
        itens_.insert(itens_.begin(), sistema(r, icones.picture(icones.pictureFor(r.CODIGO))));
    }
    fixos(QStringLiteral("Reenviar backup"));
    // fixos adds MostrarAndamento hidden, so the visibility saved before the clear is put back
    // here.
    for (ItemMenuBandeja& i : itens_) {
        if (i.acao == Acao::MostrarAndamento) {
            i.visivel = andamentoVisivel;
        }
    }
    publica();
}

// The fixed tail order is a separator, five commands, a separator, the restart, a separator, the
// hidden progress item and exit.
void MenuBandeja::fixos(const QString& captionReenvio) {
    itens_.push_back(separador());
    itens_.push_back(fixo(Acao::IniciarBackup, "IniciarBackup1",
                          QStringLiteral("Iniciar Backup Geral"), ImagemIniciarBackup));
    itens_.push_back(fixo(Acao::Configuracoes, "Configuraes1", QStringLiteral("Configurações"),
                          ImagemConfiguracoes));
    itens_.push_back(
        fixo(Acao::Restaurar, "Retoure1", QStringLiteral("Restaurar"), ImagemRestaurar));
    itens_.push_back(fixo(Acao::VerificarAtualizacoes, "este1",
                          QStringLiteral("Verificar Atualizações"), ImagemVerificarAtualizacoes));
    itens_.push_back(
        fixo(Acao::ReenviarBackup, "RenviarBackup1", captionReenvio, ImagemReenviarBackup));
    itens_.push_back(separador());
    itens_.push_back(fixo(Acao::ReiniciarServidor, "ReiniciarServidor",
                          QStringLiteral("Reiniciar Servidor"), ImagemReiniciarServidor));
    itens_.push_back(separador());
    itens_.push_back(fixo(Acao::MostrarAndamento, "MnuAndamento",
                          QStringLiteral("Mostrar Andamento"), ImagemMostrarAndamento, false));
    itens_.push_back(fixo(Acao::Sair, "Sair1", QStringLiteral("Sair"), ImagemSair));
}

// Publishes only when the visibility actually changes.
void MenuBandeja::setMostrarAndamentoVisivel(bool visivel) {
    for (ItemMenuBandeja& i : itens_) {
        if (i.acao == Acao::MostrarAndamento && i.visivel != visivel) {
            i.visivel = visivel;
            publica();
        }
    }
}

// Returns a pointer into itens_, which any rebuild invalidates; this is why MontaMenu copies the
// flag before clearing.
const ItemMenuBandeja* MenuBandeja::item(Acao acao) const {
    for (const ItemMenuBandeja& i : itens_) {
        if (i.acao == acao) {
            return &i;
        }
    }
    return nullptr;
}

void MenuBandeja::publica() {
    bandeja_.menuBandeja(itens_);
}

// ---- Commands -----------------------------------------------------------------------------

const QString ComandosBandeja::TextoConfiguracoesOcupado = QStringLiteral(
    "Não é possível entrar nas configurações com o processo de backup em andamento, Por "
    "favor Aguarde o término!!");
const QString ComandosBandeja::TextoSemConfiguracoes =
    QStringLiteral("A janela de configurações ainda não faz parte desta versão do Backup-OV.");
const QString ComandosBandeja::TextoSemRestauracao =
    QStringLiteral("A janela de restauração ainda não faz parte desta versão do Backup-OV.");

ComandosBandeja::ComandosBandeja(ContextoComandosBandeja contexto) : c_(std::move(contexto)) {}

void ComandosBandeja::clique(const ItemMenuBandeja& item) {
    // A copy: the command may rebuild the menu the item came from.
    const ItemMenuBandeja copia = item;
    // A silent abort ends the command with nothing logged. Any other exception is logged under the
    // error title.
    try {
        executa(copia);
    } catch (const AbortoSilencioso&) {
    } catch (const std::exception& e) {
        GravaLog(QString::fromLatin1(TituloErro), QString::fromStdString(e.what()));
    } catch (...) {
        GravaLog(QString::fromLatin1(TituloErro), QStringLiteral("Erro desconhecido"));
    }
}

// A missing callback makes its command do nothing.
void ComandosBandeja::executa(const ItemMenuBandeja& item) {
    const auto chama = [](const std::function<void()>& f) {
        if (f) {
            f();
        }
    };
    switch (item.acao) {
    case ItemMenuBandeja::Acao::Separador:
        return;
    case ItemMenuBandeja::Acao::Sistema:
        // A system item passes its tag, which is the system code.
        if (c_.ItemSelecionado) {
            c_.ItemSelecionado(item.tag);
        }
        return;
    case ItemMenuBandeja::Acao::IniciarBackup:
        chama(c_.IniciarBackupGeral);
        return;
    case ItemMenuBandeja::Acao::Configuracoes:
        Configuracoes();
        return;
    case ItemMenuBandeja::Acao::Restaurar:
        Restaurar();
        return;
    case ItemMenuBandeja::Acao::VerificarAtualizacoes:
        chama(c_.VerificarAtualizacoes);
        return;
    case ItemMenuBandeja::Acao::ReenviarBackup:
        ReenviarBackup();
        return;
    case ItemMenuBandeja::Acao::ReiniciarServidor:
        ReiniciarServidor();
        return;
    case ItemMenuBandeja::Acao::MostrarAndamento:
        MostrarAndamento();
        return;
    case ItemMenuBandeja::Acao::Sair:
        chama(c_.Fecha);
        return;
    }
}

// The order matters. First a database connection is ensured, with one try through ConectaBanco and
// a silent end if it is still down. Then an internal station opens at once, a running backup
// refuses with a balloon, and otherwise a password is required. The menu is rebuilt after opening
// and after the refusal, but not after a wrong password.
void ComandosBandeja::Configuracoes() {
    const auto abre = [this] {
        if (c_.abreConfiguracoes) {
            c_.abreConfiguracoes();
        } else {
            c_.avisos.mensagem(QStringLiteral("Configurações"), TextoSemConfiguracoes,
                               Avisos::Icone::Informacao);
        }
    };
    const auto montaMenu = [this] {
        if (c_.MontaMenu) {
            c_.MontaMenu();
        }
    };
    if (c_.conectado && !c_.conectado()) {
        if (c_.ConectaBanco) {
            c_.ConectaBanco();
        }
        if (!c_.conectado()) {
            return;
        }
    }
    if (c_.EstacaoInterna && c_.EstacaoInterna()) {
        abre();
        montaMenu();
        return;
    }
    if (c_.estado.BackupEmAndamento) {
        c_.avisos.balao(TituloAviso, TextoConfiguracoesOcupado, 0, Avisos::Balao::Aviso);
        montaMenu();
        return;
    }
    // A missing PedeSenha callback counts as a wrong password.
    if (!c_.PedeSenha || !c_.PedeSenha()) {
        c_.avisos.mensagem(QStringLiteral("Atenção!"), QStringLiteral("Senha Inválida!!"),
                           Avisos::Icone::Aviso);
        return;
    }
    abre();
    montaMenu();
}

void ComandosBandeja::Restaurar() {
    if (c_.abreRestauracao) {
        c_.abreRestauracao();
    } else {
        c_.avisos.mensagem(QStringLiteral("Restaurar"), TextoSemRestauracao,
                           Avisos::Icone::Informacao);
    }
}

void ComandosBandeja::ReenviarBackup() {
    // A wrong password ends the command without a word.
    if (!c_.PedeSenha || !c_.PedeSenha()) {
        return;
    }
    const std::optional<QString> arquivo =
        c_.avisos.escolheArquivo(QStringLiteral("Reenviar backup"), QStringLiteral("zip (*.zip)"));
    // Cancelling, an empty name, or anything that is not an existing file ends the command
    // quietly.
    if (!arquivo || arquivo->isEmpty() || !QFileInfo(*arquivo).isFile()) {
        return;
    }
    if (c_.reenvia) {
        c_.reenvia(*arquivo);
    }
}

void ComandosBandeja::ReiniciarServidor() {
    // An exception not derived from std::exception skips the balloon and reaches clique instead.
    try {
        if (c_.ReiniciarServico) {
            c_.ReiniciarServico();
        }
    } catch (const std::exception& e) {
        // The balloon below says the command is over whatever the restart achieved.
        GravaLog(QString::fromLatin1(TituloErro), QString::fromStdString(e.what()));
    }
    c_.avisos.balao(QStringLiteral("Restart Server"), QStringLiteral("Processo concluido"),
                    TempoReinicio, Avisos::Balao::Informacao);
}

// The hidden-progress state is switched off even when no callback is set.
void ComandosBandeja::MostrarAndamento() {
    if (c_.mostraAndamento) {
        c_.mostraAndamento();
    }
    c_.estado.AndamentoOculto.desliga();
}

} // namespace backupov
