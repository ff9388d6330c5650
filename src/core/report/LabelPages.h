#pragma once

#include "core/db/DbState.h"
#include "core/ledger/Ledger.h"
#include "core/report/Labels.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvessa {

namespace report {

/// The labels of the records a query selects, a sheet at a time, for a print dialog that asks for its pages one by
/// one on the event loop. Pages asked in order are read on from one statement through a connection of its own; a
/// page before the last one asked (a reversed or partial print) starts the reading over. Never more than one
/// page's labels in memory.
class LabelPages {
public:
    /// Counts the labels. @throw Error (the query's)
    LabelPages(DbState& state, QueryParams params, const LabelLayout& layout);
    ~LabelPages();
    LabelPages(const LabelPages&) = delete;
    LabelPages& operator=(const LabelPages&) = delete;

    const LabelLayout& layout() const { return m_layout; }
    std::int64_t labels() const { return m_labels; }
    std::int64_t pages() const { return labelPages(m_layout, m_labels); }

    /// The labels of page `index` (from 0); fewer than a sheet on the last page, none past the end.
    /// @throw Error (the query's)
    const std::vector<LabelText>& page(std::int64_t index);

private:
    void restart();
    void release();

    DbState& m_state;
    QueryParams m_params;
    const LabelLayout& m_layout;
    std::string m_today;
    std::int64_t m_labels = 0;
    std::vector<LabelText> m_page;
    // The reading in progress: the snapshot outlives the statement over it.
    std::optional<LedgerSnapshot> m_snapshot;
    std::optional<MatchingMeters> m_rows;
    std::int64_t m_nextPage = 0; // the page m_rows stands at
};

} // namespace report
} // namespace orvessa
