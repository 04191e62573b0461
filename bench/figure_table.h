// The table that a run prints: one row per figure, with the median of its
// repetitions, their range, the floor it is compared with and how that floor
// is derived, and the ratio of the two.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct figure {
    std::string name;
    std::string unit;             // of the samples and of the floor
    std::vector<double> samples;  // one per repetition
    double floor = 0.0;           // <= 0: no floor to divide by (the ratio shows "-")
    std::string floor_from;       // how the floor is derived
    std::string failure;          // not empty: the measurement failed, and why
};

double median(std::vector<double> values);

// A value with three significant digits or so, without exponent.
std::string format_value(double value);

class figure_table {
public:
    explicit figure_table(std::string title) : m_title(std::move(title)) {}

    // A line that groups the rows added after it.
    void heading(std::string group) { m_groups.emplace_back(m_rows.size(), std::move(group)); }
    void add(figure row) { m_rows.push_back(std::move(row)); }
    void note(std::string text) { m_notes.push_back(std::move(text)); }

    std::size_t failures() const;
    void print() const;

private:
    std::string m_title;
    std::vector<figure> m_rows;
    std::vector<std::pair<std::size_t, std::string>> m_groups;  // row index where each group starts
    std::vector<std::string> m_notes;
};

}  // namespace bench
