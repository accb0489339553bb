#pragma once

// When the transfers that can wait may go: the upload window of the day (outside it the
// queued re-uploads and the folder mirror's backlog wait) and the waits between the
// attempts of a re-upload. Both come from the [Transferencia] settings (Settings.h).

#include <QString>
#include <QTime>
#include <chrono>
#include <optional>
#include <random>
#include <vector>

namespace backupov {

// A window of the day, "HH:MM-HH:MM"; one that ends before it starts goes over midnight
// ("22:00-06:00"). Empty: the whole day.
struct JanelaEnvio {
    // Minutes of the day; both empty for the whole day.
    std::optional<int> inicio;
    std::optional<int> fim;

    bool diaInteiro() const { return !inicio.has_value(); }
    // Whether `hora` is inside: from the start (included) to the end (excluded). A window
    // whose start and end are the same is the whole day.
    bool contem(const QTime& hora) const;
    // The time from `hora` to the window's next start; zero when `hora` is inside.
    std::chrono::seconds ateAbrir(const QTime& hora) const;
    // As it is written in the settings file ("" for the whole day).
    QString texto() const;
};

// Reads a window as the settings file writes it; empty when the text is not one.
std::optional<JanelaEnvio> LeJanelaEnvio(const QString& texto);

// Reads the waits of a re-upload, "5min,15min,1h": each a whole number with the unit s,
// min or h, separated by commas; at least one, each above zero. Empty when the text is
// not such a list.
std::optional<std::vector<std::chrono::seconds>> LeEsperas(const QString& texto);

// The wait before attempt `tentativa` + 1 after `tentativa` failed ones (1 for the first
// failure): the list's entry of that rank, the last one for every later attempt, spread at
// random by up to `dispersaoPct` percent either way, so that sites that failed together
// do not all come back at the same moment.
std::chrono::seconds EsperaAntesDaTentativa(const std::vector<std::chrono::seconds>& esperas,
                                            int tentativa, int dispersaoPct, std::mt19937& sorte);

} // namespace backupov
