// Cost of a catalogue lookup through `_` on a catalogue of 2,000 entries, for texts it holds
// (hits) and texts it lacks (misses), against a hash map of the same entries as the floor.
// The catalogue is generated and compiled with msgfmt (from PATH) in a temporary folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "zelvar/base/i18n.h"

namespace fs = std::filesystem;

namespace {

constexpr int ENTRIES = 2000;

// The texts and both look-up structures, built once for all benchmarks. The map holds views into
// hits and translations, so those vectors must not change once it is filled. An early return
// leaves ok false.
struct Corpus {
    fs::path dir;
    std::vector<std::string> hits, misses, translations;
    std::unordered_map<std::string_view, std::string_view> floor;
    bool ok = false;

    Corpus() {
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/zelvar-i18n-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        for (int i = 0; i < ENTRIES; ++i) {
            hits.push_back(fmt::format("Wallet message number {} shown to the user", i));
            misses.push_back(fmt::format("Unlisted message number {} shown to the user", i));
            translations.push_back(fmt::format("Message de portefeuille numéro {} affiché", i));
        }
        fs::create_directories(dir / "xx_YY/LC_MESSAGES");
        fs::path po = dir / "bench.po";
        {
            // The block closes the stream, so the whole file is on disk before msgfmt reads it.
            std::ofstream out(po);
            // The entry with the empty msgid is the catalogue's header. It has to name UTF-8
            // because the translations contain accented letters.
            out << "msgid \"\"\nmsgstr \"\"\n\"Language: xx_YY\\n\"\n"
                   "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
            for (int i = 0; i < ENTRIES; ++i)
                out << "msgid \"" << hits[i] << "\"\nmsgstr \"" << translations[i] << "\"\n\n";
        }
        std::string cmd = "msgfmt -o '" + (dir / "xx_YY/LC_MESSAGES/zelvar.mo").string() + "' '" +
                          po.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            return;
        for (int i = 0; i < ENTRIES; ++i)
            floor.emplace(hits[i], translations[i]);
        zelvar::set_locale_dir(dir);
        // Both steps must work: the language is accepted, and a sample look-up really returns
        // "Message de portefeuille numéro 7 affiché" and not the untranslated text.
        ok = zelvar::set_language("xx_YY") && zelvar::_(hits[7]) == translations[7];
    }
    ~Corpus() {
        std::error_code ec;
        // The path is empty when mkdtemp failed, and then there is nothing to remove. After a
        // failed msgfmt the folder is still deleted here.
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

Corpus& corpus() {
    // Built on the first call. C++ makes this initialisation safe when two benchmark threads
    // arrive together.
    static Corpus c;
    return c;
}

void translate(benchmark::State& state, const std::vector<std::string>& texts) {
    if (!corpus().ok) {
        state.SkipWithError("could not build the catalogue (is msgfmt installed?)");
        return;
    }
    // Thread 0 starts at text 0 and thread 1 at text 97, so the two do not walk the same entries
    // in step.
    size_t i = static_cast<size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        std::string r = zelvar::_(texts[i % ENTRIES]);
        benchmark::DoNotOptimize(r);
        ++i;
    }
}

// The floor answers the same type as `_`: a new string, translated or not.
void floor_lookup(benchmark::State& state, const std::vector<std::string>& texts) {
    const auto& map = corpus().floor;
    size_t i = 0;
    for (auto _ : state) {
        std::string_view text = texts[i % ENTRIES];
        auto it = map.find(text);
        // A miss answers the text itself, and either way exactly one string is built from the
        // chosen view.
        std::string r(it == map.end() ? text : it->second);
        benchmark::DoNotOptimize(r);
        ++i;
    }
}

// The bare hash-map probe, without building the answer.
void floor_probe(benchmark::State& state, const std::vector<std::string>& texts) {
    const auto& map = corpus().floor;
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(texts[i % ENTRIES]);
        benchmark::DoNotOptimize(it);
        ++i;
    }
}

// The corpus is built while the argument is evaluated, before the timed loop starts, so msgfmt's
// run is never measured.
void BM_translate_hit(benchmark::State& s) { translate(s, corpus().hits); }
void BM_translate_miss(benchmark::State& s) { translate(s, corpus().misses); }
void BM_floor_hit(benchmark::State& s) { floor_lookup(s, corpus().hits); }
void BM_floor_miss(benchmark::State& s) { floor_lookup(s, corpus().misses); }
void BM_floor_probe_hit(benchmark::State& s) { floor_probe(s, corpus().hits); }
void BM_floor_probe_miss(benchmark::State& s) { floor_probe(s, corpus().misses); }

} // namespace

// Runs with one thread and then two, which shows whether simultaneous look-ups slow each other
// down.
BENCHMARK(BM_translate_hit)->ThreadRange(1, 2);
BENCHMARK(BM_translate_miss)->ThreadRange(1, 2);
BENCHMARK(BM_floor_hit);
BENCHMARK(BM_floor_miss);
BENCHMARK(BM_floor_probe_hit);
BENCHMARK(BM_floor_probe_miss);

BENCHMARK_MAIN();
