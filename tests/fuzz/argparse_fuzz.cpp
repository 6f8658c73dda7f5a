// Fuzz target: the program's command-line parser over the real command table. The input is
// the words after the program name, separated by NUL bytes.

#include "tests/fuzz/fuzz_common.h"
#include "zelvar/base/argparse.h"
#include "zelvar/commands/commands.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zelvar::fuzz::start_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    static const zelvar::argparse::ArgumentParser parser = zelvar::get_parser();
    std::vector<std::string> words;
    std::string word;
    for (char c : zelvar::fuzz::as_text(data, size)) {
        if (c == '\0') {
            words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    try {
        (void)parser.parse_args(std::move(words));
    } catch (const zelvar::argparse::HelpRequested&) {
    } catch (const zelvar::argparse::UsageError& e) {
        (void)e.full_text();
    } catch (const zelvar::Error&) {
    }
    return 0;
}
