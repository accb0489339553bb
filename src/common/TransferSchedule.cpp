/*
 * Parses and evaluates the transfer timing settings: the daily upload window and the list of waits
 * between resend attempts. JanelaEnvio keeps start and end as minutes since midnight; contem tests
 * a time against it, including windows that wrap past midnight, ateAbrir counts the seconds until
 * it opens, and texto writes it back in the form LeJanelaEnvio reads. LeEsperas parses the wait
 * list, and EsperaAntesDaTentativa picks the wait for an attempt and spreads it at random.
 */
#include "common/TransferSchedule.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace backupov {

namespace {

constexpr int MinutosDoDia = 24 * 60;

// Takes "H:MM" or "HH:MM" (trimmed) and returns minutes since midnight: "22:30" gives 1350.
// "24:00" and "7:5" are rejected.
std::optional<int> leHora(const QString& texto) {
    static const QRegularExpression forma(QStringLiteral("^(\\d{1,2}):(\\d{2})$"));
    const QRegularExpressionMatch m = forma.match(texto.trimmed());
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const int h = m.captured(1).toInt();
    const int min = m.captured(2).toInt();
    if (h > 23 || min > 59) {
        return std::nullopt;
    }
    return h * 60 + min;
}

int minutoDe(const QTime& hora) {
    return hora.hour() * 60 + hora.minute();
}

QString horaTexto(int minutos) {
    return QStringLiteral("%1:%2")
        .arg(minutos / 60, 2, 10, QLatin1Char('0'))
        .arg(minutos % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

bool JanelaEnvio::contem(const QTime& hora) const {
    // Equal start and end, such as 06:00-06:00, counts as the whole day.
    if (diaInteiro() || *inicio == *fim) {
        return true;
    }
    const int m = minutoDe(hora);
    // The end is exclusive: 08:00-18:00 holds 17:59 but not 18:00.
    if (*inicio < *fim) {
        return m >= *inicio && m < *fim;
    }
    // Wrapping window: 22:00-06:00 holds 23:00 (1380 >= 1320) and 05:59 (359 < 360), but not
    // 12:00.
    return m >= *inicio || m < *fim;
}

std::chrono::seconds JanelaEnvio::ateAbrir(const QTime& hora) const {
    if (contem(hora)) {
        return std::chrono::seconds(0);
    }
    // Counted in seconds, so the wait lands on the start minute itself: with a 22:00 start at
    // 21:59:30, 79200 - 79170 = 30 s.
    const int agora = hora.hour() * 3600 + hora.minute() * 60 + hora.second();
    int falta = *inicio * 60 - agora;
    // The start has already passed today: wait until tomorrow's. With 08:00-18:00 at 19:00, 28800
    // - 68400 = -39600, plus 86400 gives 46800 s (13 h).
    if (falta <= 0) {
        falta += MinutosDoDia * 60;
    }
    return std::chrono::seconds(falta);
}

QString JanelaEnvio::texto() const {
    // The empty text is read back by LeJanelaEnvio as the whole day.
    if (diaInteiro()) {
        return QString();
    }
    // Zero-padded: 1350 and 360 give "22:30-06:00".
    return horaTexto(*inicio) + QLatin1Char('-') + horaTexto(*fim);
}

std::optional<JanelaEnvio> LeJanelaEnvio(const QString& texto) {
    const QString t = texto.trimmed();
    if (t.isEmpty()) {
        return JanelaEnvio{};
    }
    const QStringList partes = t.split(QLatin1Char('-'));
    // Exactly one '-' is accepted.
    if (partes.size() != 2) {
        return std::nullopt;
    }
    const std::optional<int> inicio = leHora(partes[0]);
    const std::optional<int> fim = leHora(partes[1]);
    if (!inicio || !fim) {
        return std::nullopt;
    }
    return JanelaEnvio{inicio, fim};
}

std::optional<std::vector<std::chrono::seconds>> LeEsperas(const QString& texto) {
    // Each comma-separated piece is a number of up to six digits and a unit s, min or h, with
    // optional space between: "5min,1h" gives 300 s and 3600 s. One bad piece rejects the whole
    // list, and empty text is one empty piece, so a list that is accepted is never empty.
    static const QRegularExpression forma(QStringLiteral("^(\\d{1,6})\\s*(s|min|h)$"));
    std::vector<std::chrono::seconds> esperas;
    for (const QString& parte : texto.split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = forma.match(parte.trimmed());
        if (!m.hasMatch()) {
            return std::nullopt;
        }
        const qint64 n = m.captured(1).toLongLong();
        const QString unidade = m.captured(2);
        const qint64 fator = unidade == QLatin1String("h")     ? 3600
                             : unidade == QLatin1String("min") ? 60
                                                               : 1;
        // Rejects zero, such as "0s".
        if (n <= 0) {
            return std::nullopt;
        }
        esperas.emplace_back(n * fator);
    }
    return esperas;
}

std::chrono::seconds EsperaAntesDaTentativa(const std::vector<std::chrono::seconds>& esperas,
                                            int tentativa, int dispersaoPct, std::mt19937& sorte) {
    if (esperas.empty()) {
        return std::chrono::seconds(0);
    }
    // Attempt 1 takes the first wait, attempts past the end of the list keep the last one, and
    // values below 1 are treated as attempt 1.
    const std::size_t i = static_cast<std::size_t>(
        std::clamp<qint64>(qint64{tentativa} - 1, 0, static_cast<qint64>(esperas.size()) - 1));
    const double base = static_cast<double>(esperas[i].count());
    const double dispersao = std::clamp(dispersaoPct, 0, 100) / 100.0;
    std::uniform_real_distribution<double> sorteio(-dispersao, dispersao);
    // With 20%, the factor falls between 0.8 and 1.2, so a 300 s base gives a wait between 240 and
    // 360 s.
    const double espera = base * (1.0 + sorteio(sorte));
    // Rounded to the nearest second, and never under 1 s.
    return std::chrono::seconds(std::max<qint64>(1, static_cast<qint64>(espera + 0.5)));
}

} // namespace backupov
