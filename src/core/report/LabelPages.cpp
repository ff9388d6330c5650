/*
 * Serves label texts a sheet at a time from a statement that is kept open between calls when the
 * ledger is a file. page() reads on from where that statement stands, and goes through restart()
 * for a fresh snapshot when none is open or an earlier page is wanted. With an in-memory ledger
 * each page is read from the first row again.
 */
#include "core/report/LabelPages.h"

#include "core/db/DbState.h"
#include "core/ledger/LocalTime.h"

namespace orvessa::report {

LabelPages::LabelPages(DbState& state, QueryParams params, const LabelLayout& layout)
    : m_state(state), m_params(std::move(params)), m_layout(layout), m_today(localDate()) {
    LedgerSnapshot snapshot(m_state);
    m_labels = MatchingMeters(snapshot.db(), m_params).count();
}

LabelPages::~LabelPages() {
    release();
}

void LabelPages::release() {
    m_rows.reset();
    m_snapshot.reset();
}

void LabelPages::restart() {
    release();
    m_snapshot.emplace(m_state);
    m_rows.emplace(m_snapshot->db(), m_params);
    m_nextPage = 0;
}

const std::vector<LabelText>& LabelPages::page(std::int64_t index) {
    m_page.clear();
    if (index < 0 || index >= pages()) return m_page;
    if (!m_rows || index < m_nextPage) restart();
    const auto perPage = static_cast<std::size_t>(m_layout.perPage());
    Meter meter;
    // Reads whole sheets and drops them: going from a fresh start to page 2 with 24 labels a sheet
    // passes over 48 rows.
    for (; m_nextPage < index; ++m_nextPage) {
        for (std::size_t i = 0; i < perPage; ++i)
            if (!m_rows->next(meter)) break;
    }
    while (m_page.size() < perPage && m_rows->next(meter))
        fillLabel(meter, m_today, m_page.emplace_back());
    ++m_nextPage;
    // An in-memory ledger is read under the shared lock, which must not be held between two pages.
    if (m_state.file.empty()) release();
    return m_page;
}

} // namespace orvessa::report
