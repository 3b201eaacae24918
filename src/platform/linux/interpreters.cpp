#include "platform/linux/interpreters.h"

#include <algorithm>
#include <array>

namespace vantle::platform {

namespace {

// How one interpreter reads its options. Short options may be clustered (`-uW x`); an
// option of `with_word` takes the rest of its word, or the next word when nothing
// follows it; one of `rest_of_word` takes the rest of its word only; one of `digits`
// takes the digits after it; one of `no_script` means the command line runs no script
// file.
struct Grammar {
    std::string_view family;
    std::string_view with_word;
    std::string_view rest_of_word;
    std::string_view digits;
    std::string_view no_script;
    std::vector<std::string_view> long_with_word;  // "--name value"
    bool plus_options = false;   // the shells' `+x`
    bool whole_words = false;    // Tcl/Tk: `-name value` options, never clustered
};

const std::array<Grammar, 15>& grammars() {
    static const std::array<Grammar, 15> table = [] {
        const Grammar python{"python", "WX", "", "", "cm", {"--check-hash-based-pycs"}, false, false};
        const Grammar perl{"perl", "IMm", "CdDFiVx", "0l", "eE", {}, false, false};
        const Grammar ruby{"ruby", "CEIr", "FKx", "0TW", "e", {"--encoding", "--external-encoding",
                                                               "--internal-encoding"}, false, false};
        const Grammar lua{"lua", "el", "", "", "", {}, false, false};
        const Grammar luajit{"luajit", "ejl", "O", "", "b", {}, false, false};
        const Grammar tcl{"tclsh", "", "", "", "", {}, false, true};
        const Grammar shell{"sh", "oO", "", "", "cs", {"--rcfile", "--init-file"}, true, false};
        auto named = [](Grammar g, std::string_view family) {
            g.family = family;
            return g;
        };
        return std::array<Grammar, 15>{python,
                                       named(python, "pypy"),
                                       perl,
                                       ruby,
                                       lua,
                                       luajit,
                                       tcl,
                                       named(tcl, "wish"),
                                       shell,
                                       named(shell, "bash"),
                                       named(shell, "dash"),
                                       named(shell, "zsh"),
                                       named(shell, "ksh"),
                                       named(shell, "mksh"),
                                       named(shell, "ash")};
    }();
    return table;
}

bool digit_char(char c) { return c >= '0' && c <= '9'; }

// The grammar of `program`: its family's name, alone or with a version after it that
// starts with a digit, a dot, or a dash and a digit (python3.11, perl5.36.0,
// luajit-2.1.0-beta3; not python-snake).
const Grammar* grammar_of(std::string_view program) {
    const Grammar* best = nullptr;
    for (const auto& g : grammars()) {
        if (!program.starts_with(g.family)) continue;
        const std::string_view rest = program.substr(g.family.size());
        const bool versioned = rest.empty() || digit_char(rest[0]) || rest[0] == '.' ||
                               (rest.size() > 1 && rest[0] == '-' && digit_char(rest[1]));
        // "luajit" over "lua": the longer family that fits.
        if (versioned && (best == nullptr || g.family.size() > best->family.size())) best = &g;
    }
    return best;
}

bool in_set(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Tcl/Tk's options that take a value.
constexpr std::string_view kTclWithWord[] = {"-encoding", "-colormap", "-display", "-geometry",
                                             "-name",     "-use",      "-visual"};

}  // namespace

bool is_script_interpreter(std::string_view program) { return grammar_of(program) != nullptr; }

std::optional<std::size_t> script_argument(std::string_view interpreter, const std::vector<std::string>& args) {
    const Grammar* g = grammar_of(interpreter);
    if (g == nullptr) return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view w = args[i];
        if (w == "--") return i + 1 < args.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
        if (w == "-") return std::nullopt;  // standard input
        const bool option = w.size() > 1 && (w[0] == '-' || (g->plus_options && w[0] == '+'));
        if (!option) return i;
        if (w.starts_with("--")) {
            if (std::find(g->long_with_word.begin(), g->long_with_word.end(), w) != g->long_with_word.end()) ++i;
            continue;
        }
        if (g->whole_words) {
            if (std::find(std::begin(kTclWithWord), std::end(kTclWithWord), w) != std::end(kTclWithWord)) ++i;
            continue;
        }
        for (std::size_t j = 1; j < w.size(); ++j) {
            const char c = w[j];
            if (in_set(g->no_script, c)) return std::nullopt;
            if (in_set(g->with_word, c)) {
                if (j + 1 == w.size()) ++i;
                break;
            }
            if (in_set(g->rest_of_word, c)) break;
            if (in_set(g->digits, c))
                while (j + 1 < w.size() && digit_char(w[j + 1])) ++j;
        }
    }
    return std::nullopt;
}

namespace {

// Java's options that take the next word as their value.
constexpr std::string_view kJavaWithWord[] = {
    "-cp",           "-classpath",         "--class-path",      "-p",           "--module-path",
    "--upgrade-module-path", "--add-modules", "--limit-modules", "--add-reads", "--add-exports",
    "--add-opens",   "--patch-module",     "--enable-native-access", "--source"};

std::optional<RunTarget> java_target(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w == "-jar") {
            if (i + 1 >= args.size()) return std::nullopt;
            return RunTarget{"-jar " + args[i + 1], i + 1};
        }
        if (w == "-m" || w == "--module") {
            if (i + 1 >= args.size()) return std::nullopt;
            return RunTarget{"--module " + args[i + 1], std::nullopt};
        }
        if (w.starts_with("--module=")) return RunTarget{"--module " + w.substr(9), std::nullopt};
        if (w.starts_with('@')) return std::nullopt;  // the rest lies in a file
        if (std::find(std::begin(kJavaWithWord), std::end(kJavaWithWord), w) != std::end(kJavaWithWord)) {
            ++i;
            continue;
        }
        if (w.starts_with('-')) continue;
        return RunTarget{w, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace

std::optional<RunTarget> run_target(std::string_view program, const std::vector<std::string>& args) {
    if (program == "java" || program == "javaw") return java_target(args);
    const Grammar* g = grammar_of(program);
    if (g == nullptr || (g->family != "python" && g->family != "pypy")) return std::nullopt;
    // The options as `script_argument` reads them, up to `-m`.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view w = args[i];
        if (w == "--" || w == "-" || w.size() < 2 || w[0] != '-') return std::nullopt;
        if (w.starts_with("--")) {
            if (std::find(g->long_with_word.begin(), g->long_with_word.end(), w) != g->long_with_word.end()) ++i;
            continue;
        }
        for (std::size_t j = 1; j < w.size(); ++j) {
            const char c = w[j];
            if (c == 'm') {
                std::string module(w.substr(j + 1));
                if (module.empty() && i + 1 < args.size()) module = args[i + 1];
                if (module.empty()) return std::nullopt;
                return RunTarget{"-m " + module, std::nullopt};
            }
            if (in_set(g->no_script, c)) return std::nullopt;
            if (in_set(g->with_word, c)) {
                if (j + 1 == w.size()) ++i;
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace vantle::platform
