// What a hostile client writes to a server, connection by connection: a
// random mix of well-formed messages and chunk runs, chunks with wrong
// headers, empty messages, altered and exact signals, and endings by the
// close signal (sometimes with more writes after it) or by closing the pipe
// (sometimes in the middle of a chunk run, whose rest may then come on the
// next connection). The same seed gives the same plans on every target.
#pragma once

#include "hostile/seeded_random.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vo::test {

// One purpose within a connection, made of one or more writes.
struct planned_unit {
    std::string description;
    // The message that the writer means its writes to deliver, if any.
    std::optional<std::string> intended;
};

// One pipe message, and the unit it belongs to.
struct planned_write {
    std::string bytes;
    std::size_t unit = 0;
};

struct connection_plan {
    std::vector<planned_unit> units;
    std::vector<planned_write> writes;  // in the order of writing
};

// The plans of one server's client. Messages meant for delivery start with
// a tag "#s<server>c<connection>u<unit>#" where they are long enough.
class hostile_plans {
public:
    hostile_plans(std::uint64_t seed, int server);

    // The plan of the next connection, counted from 1.
    connection_plan next();
    int connection() const { return m_connection; }

private:
    class builder;
    struct interrupted_run {
        int connection;
        std::vector<std::string> rest;  // the chunks not yet written
    };

    void add_body_unit(builder& plan, bool interleaving_allowed);
    void add_whole_unit(builder& plan, std::vector<planned_write>& out);
    void add_chunk_run(builder& plan, std::vector<planned_write>& out);
    void add_hostile_chunk(builder& plan, std::vector<planned_write>& out);
    void add_interrupted_run(builder& plan);
    void add_ending(builder& plan);

    std::uint32_t message_length();
    std::string tagged(std::size_t unit, std::size_t length);
    std::string signal_variant(std::string& description);

    seeded_random m_random;
    int m_server;
    int m_connection = 0;
    std::optional<interrupted_run> m_interrupted;
};

}  // namespace vo::test
