/*
 * Turns the collected figures into an aligned text table on standard output. print first has
 * cells_of format every row into strings, then measures the widest cell of each column, and only
 * then writes the title, the header, the rows under their group headings, and the notes. The same
 * median function serves the table and the benches that compute a floor from samples.
 */
#include "figure_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {
namespace {

std::string with_unit(const std::string& value, const std::string& unit)
{
    return unit.empty() ? value : value + " " + unit;
}

struct cells {
    std::string name, median, range, n, floor, ratio, floor_from;
};

cells cells_of(const figure& row)
{
    cells out;
    out.name = row.name;
    out.floor_from = row.floor_from;
    out.n = std::to_string(row.samples.size());
    // Failure comes before everything else: samples taken before it are counted in `n` but not
    // summarised, and the reason takes the place of the floor's origin.
    if (!row.failure.empty()) {
        out.median = "FAILED";
        out.floor_from = row.failure;
        return out;
    }
    // minmax_element returns end iterators for an empty range, so dereferencing them below relies
    // on this return.
    if (row.samples.empty()) {
        out.median.assign(1, '-');
        return out;
    }
    const double middle = median(row.samples);
    const auto [low, high] = std::minmax_element(row.samples.begin(), row.samples.end());
    out.median = with_unit(format_value(middle), row.unit);
    out.range = row.samples.size() > 1 ? format_value(*low) + "-" + format_value(*high) : "-";
    out.floor = row.floor > 0 ? with_unit(format_value(row.floor), row.unit) : "-";
    // The ratio is the median over the floor: 150 msg/s against a floor of 20 prints "7.50x".
    out.ratio = row.floor > 0 ? format_value(middle / row.floor) + "x" : "-";
    return out;
}

}  // namespace

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    // The vector was passed by value, so sorting leaves the caller's samples in the order they
    // were taken.
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    // An even count takes the mean of the middle two: 1, 2, 3, 4 gives 2.5.
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2.0;
}

std::string format_value(double value)
{
    char text[64];
    const double magnitude = std::fabs(value);
    if (value == 0.0)
        return "0";
    // Decimals shrink as the value grows: 123.4 prints as "123", 12.34 as "12.3" and 1.234 as
    // "1.23". The magnitude picks the format, so negative values follow the same steps.
    if (magnitude >= 100.0)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (magnitude >= 10.0)
        std::snprintf(text, sizeof text, "%.1f", value);
    else if (magnitude >= 1.0)
        std::snprintf(text, sizeof text, "%.2f", value);
    else if (magnitude >= 0.01)
        std::snprintf(text, sizeof text, "%.3f", value);
    else
        std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

std::size_t figure_table::failures() const
{
    return static_cast<std::size_t>(
        std::count_if(m_rows.begin(), m_rows.end(), [](const figure& row) { return !row.failure.empty(); }));
}

void figure_table::print() const
{
    std::vector<cells> all;
    cells widths{"figure", "median", "min-max", "n", "floor", "ratio", "floor from"};
    all.reserve(m_rows.size());
    for (const figure& row : m_rows)
        all.push_back(cells_of(row));
    // Widths start from the header's own words, so a column is never narrower than its title. The
    // last column is left-aligned text and needs no width.
    std::size_t w[6] = {widths.name.size(), widths.median.size(), widths.range.size(),
                        widths.n.size(),    widths.floor.size(),  widths.ratio.size()};
    for (const cells& c : all) {
        w[0] = std::max(w[0], c.name.size());
        w[1] = std::max(w[1], c.median.size());
        w[2] = std::max(w[2], c.range.size());
        w[3] = std::max(w[3], c.n.size());
        w[4] = std::max(w[4], c.floor.size());
        w[5] = std::max(w[5], c.ratio.size());
    }
    auto line = [&](const cells& c) {
        std::printf("%-*s  %*s  %*s  %*s  %*s  %*s  %s\n", static_cast<int>(w[0]), c.name.c_str(),
                    static_cast<int>(w[1]), c.median.c_str(), static_cast<int>(w[2]), c.range.c_str(),
                    static_cast<int>(w[3]), c.n.c_str(), static_cast<int>(w[4]), c.floor.c_str(),
                    static_cast<int>(w[5]), c.ratio.c_str(), c.floor_from.c_str());
    };
    std::printf("\n%s\n\n", m_title.c_str());
    line(widths);
    std::size_t group = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each group holds the row count at the time its heading was added, which is the index of
        // its first row. The loop prints several headings in turn when no row was added between
        // them.
        while (group < m_groups.size() && m_groups[group].first == i)
            std::printf("-- %s\n", m_groups[group++].second.c_str());
        line(all[i]);
    }
    if (!m_notes.empty())
        std::printf("\n");
    for (const std::string& text : m_notes)
        std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace bench
