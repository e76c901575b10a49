// Time of json::fromByteArray on large flat objects of strings, beside Qt's own parser
// (QJsonDocument::fromJson) on the same text in the same run, for several key orders; the result
// is checked against Qt's, and an object that repeats every key must be refused (the time is
// that of the refusal). Medians over the runs.
//   json_parse_bench [members = 1000000] [runs = 5]
// Exit status 2 when any order takes more than twice Qt's time.
//
// The peak resident memory of one parse, in a process of its own (ru_maxrss is a high-water mark):
//   json_parse_bench --memory one|many|shuffled|tiny [MiB = 16]
// "one" holds a single upload-sized value; "many" short members in ascending key order,
// "shuffled" the same members in random order, "tiny" members of six-character keys and empty
// values in random order.

#include "MedianTime.h"
#include "json/JsonExceptions.h"
#include "json/JsonIo.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "json_parse_bench: %s\n", what);
        std::exit(1);
    }
}

/// A flat object whose member i is "k<key[i]>":"v<i>", keys zero-padded so that their text order
/// is their numeric order.
QByteArray flatObject(const std::vector<unsigned>& keys)
{
    QByteArray text;
    text.reserve(static_cast<int>(keys.size() * 24 + 2));
    text += '{';
    char member[64];
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const int length = std::snprintf(member, sizeof member, "%s\"k%08u\":\"v%zu\"", i == 0 ? "" : ",", keys[i], i);
        text.append(member, length);
    }
    text += '}';
    return text;
}

/// The object of the text, or an empty one when it is refused.
QJsonObject ourParse(const QByteArray& text)
{
    try {
        return json::fromByteArray(text);
    } catch (const exception::json::InvalidJson&) {
        return {};
    }
}

QJsonObject qtParse(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

long maxResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int memory(const char* shape, int mebibytes)
{
    const int size = mebibytes * 1024 * 1024;
    QByteArray text;
    if (std::strcmp(shape, "one") == 0) {
        // Built in place: a temporary copy would raise the high-water mark before the parse.
        const QByteArray head = "{\"filename\":\"part.bin\",\"file_content\":\"";
        text.reserve(size);
        text += head;
        text.append(size - head.size() - 2, 'A');
        text += "\"}";
    } else if (std::strcmp(shape, "tiny") == 0) {
        // As many members as the size allows: the most members to index and to build.
        std::vector<unsigned> keys(static_cast<std::size_t>(size / 12));
        std::iota(keys.begin(), keys.end(), 0U);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
        text.reserve(size);
        text += '{';
        char member[32];
        for (std::size_t i = 0; i < keys.size(); ++i) {
            text.append(member, std::snprintf(member, sizeof member, "%s\"%06x\":\"\"", i == 0 ? "" : ",", keys[i]));
        }
        text += '}';
    } else {
        std::vector<unsigned> keys(static_cast<std::size_t>(size / 24));
        std::iota(keys.begin(), keys.end(), 0U);
        if (std::strcmp(shape, "shuffled") == 0) {
            std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
        }
        text = flatObject(keys);
    }
    const long before = maxResidentKiB();
    const QJsonObject object = json::fromByteArray(text);
    const long after = maxResidentKiB();
    std::printf("%-8s %.1f MiB of text, %7d members: peak resident %5.1f MiB before parsing, %5.1f MiB after "
                "(+%.1f MiB)\n",
                shape, text.size() / 1048576.0, object.size(), before / 1024.0, after / 1024.0,
                (after - before) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--memory") == 0) {
        return memory(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 16);
    }
    const auto members = static_cast<unsigned>(argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000000);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    struct Order
    {
        const char* name;
        std::vector<unsigned> keys;
        /// Every key twice: the text is refused.
        bool repeats = false;
    };
    std::vector<Order> orders(4);
    orders[0].name = "ascending";
    orders[0].keys.resize(members);
    std::iota(orders[0].keys.begin(), orders[0].keys.end(), 0U);
    orders[1].name = "descending";
    orders[1].keys.assign(orders[0].keys.rbegin(), orders[0].keys.rend());
    orders[2].name = "random";
    orders[2].keys = orders[0].keys;
    std::shuffle(orders[2].keys.begin(), orders[2].keys.end(), std::mt19937(7));
    // Every key twice, the second round descending: the refusal is found by sorting every key.
    orders[3].name = "each key twice";
    orders[3].repeats = true;
    orders[3].keys.resize(members);
    for (unsigned i = 0; i < members; ++i) {
        orders[3].keys[i] = i < members / 2 ? i : members - 1 - i;
    }

    std::printf("flat objects of %u string members, median of %d runs:\n", members, runs);
    double worst = 0;
    for (const Order& order : orders) {
        const QByteArray text = flatObject(order.keys);
        QJsonObject ours;
        QJsonObject qt;
        const double qtTime = bench::medianSeconds(runs, [&text, &qt] { qt = qtParse(text); });
        const double ourTime = bench::medianSeconds(runs, [&text, &ours] { ours = ourParse(text); });
        check(order.repeats ? ours.isEmpty() : ours == qt,
              order.repeats ? "a repeated key was not refused" : "the object differs from Qt's");
        worst = std::max(worst, ourTime / qtTime);
        std::printf("  %-15s %5.1f MB   fromByteArray %8.3f s   Qt fromJson (reference) %7.3f s   %5.2fx Qt\n",
                    order.name, text.size() / 1e6, ourTime, qtTime, ourTime / qtTime);
    }
    std::printf("slowest order: %.2fx Qt's parser (target <= 2x)\n", worst);
    return worst <= 2 ? 0 : 2;
}
