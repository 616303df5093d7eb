// `report`: what an organiser prints after the event, from any database
// the desk opens. The figures are computed by the database (grouped SQL on
// SQLite and PostgreSQL, one scan of the table by our engine for Access
// files); the pages only arrange them.
#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <vector>

namespace admin {

struct ReportFigures {
    struct Club {
        QString name;  // empty for participants without a club
        std::int64_t registered = 0, arrived = 0, paid = 0;
        std::int64_t open = 0;  // fees not yet paid, in ten-thousandths of a euro
    };
    struct Unpaid {
        bool hasNumber = false;
        std::int64_t number = 0;
        QString lastName, firstName, club;
        std::int64_t amount = 0;
    };
    struct Day {
        std::int64_t count = 0, amount = 0;
    };
    std::vector<Club> clubs;                       // in German order of the club name
    std::map<std::int64_t, std::int64_t> arrivals;  // quarter hours since 30.12.1899 -> arrivals
    std::vector<Unpaid> unpaid;                    // arrived, not paid; by name
    std::map<std::int64_t, Day> cash;              // day since 30.12.1899 -> payments recorded that day

    Club total() const;
};

// Throws StoreError (German) when the database cannot be read.
ReportFigures computeReport(const QString& database);

}  // namespace admin
