#include "platform/linux/shell_wrappers.h"

#include <algorithm>
#include <system_error>

namespace vantle::platform {

namespace fs = std::filesystem;

// The helpers live in a namespace of their own: the folder's files compile in batches.
namespace shell_reading {

constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};

// Commands of the shell itself that run no program of their own (the ones that change
// the folder or the variables are handled apart).
constexpr std::string_view kQuietBuiltins[] = {
    "echo", "printf", "set",   "shift", "trap",  "umask",  "ulimit", "test", "[",       "[[",    "true",
    "false", ":",     "return", "wait", "read",  "alias",  "unalias", "type", "hash",   "getopts", "let",
    "break", "continue", "shopt", "exit"};

enum class PieceKind { Text, Param, Command };
// One part of a word: plain text, or the inside of an expansion (`$x`, `${x}`: Param;
// `$(…)`, `` `…` ``: Command).
struct Piece {
    PieceKind kind = PieceKind::Text;
    std::string text;
    bool quoted = false;
};
struct ShWord {
    std::vector<Piece> pieces;
    bool redirect = false;  // the target of a redirection: not an argument
};

enum class ShOp { Word, Newline, Semi, And, Or, Pipe, Background, Open, Close, CaseEnd };
struct ShToken {
    ShOp op = ShOp::Word;
    ShWord word;
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The index just past the bracket that closes the one opened before `i` (`(` or `{`),
// quotes and nested brackets skipped; npos when it is never closed.
std::size_t past_closing(std::string_view s, std::size_t i, char open, char close) {
    int depth = 1;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '\'') {
            const auto end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return end;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
            if (i >= s.size()) return std::string_view::npos;
            ++i;
        } else {
            if (c == open) ++depth;
            if (c == close && --depth == 0) return i + 1;
            ++i;
        }
    }
    return std::string_view::npos;
}

class Tokenizer {
public:
    explicit Tokenizer(std::string_view s) : s_(s) {}

    // None when a quote, an expansion or a here-document is left open.
    std::optional<std::vector<ShToken>> run() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
                i_ += 2;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                end_word();
                ++i_;
            } else if (c == '\n') {
                end_word();
                op(ShOp::Newline);
                ++i_;
                if (!skip_here_documents()) return std::nullopt;
            } else if (c == '#' && !in_word_) {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (c == ';') {
                end_word();
                const bool double_semi = i_ + 1 < s_.size() && s_[i_ + 1] == ';';
                op(double_semi ? ShOp::CaseEnd : ShOp::Semi);
                i_ += double_semi ? 2 : 1;
            } else if (c == '&' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
                end_word();
                redirection();
            } else if (c == '&') {
                end_word();
                const bool both = i_ + 1 < s_.size() && s_[i_ + 1] == '&';
                op(both ? ShOp::And : ShOp::Background);
                i_ += both ? 2 : 1;
            } else if (c == '|') {
                end_word();
                const bool both = i_ + 1 < s_.size() && s_[i_ + 1] == '|';
                op(both ? ShOp::Or : ShOp::Pipe);
                i_ += both || (i_ + 1 < s_.size() && s_[i_ + 1] == '&') ? 2 : 1;
            } else if (c == '(' || c == ')') {
                end_word();
                op(c == '(' ? ShOp::Open : ShOp::Close);
                ++i_;
            } else if (c == '<' || c == '>') {
                // A word of digits just before is the descriptor the redirection names.
                if (in_word_ && word_.pieces.size() == 1 && !word_.pieces[0].quoted &&
                    std::all_of(word_.pieces[0].text.begin(), word_.pieces[0].text.end(),
                                [](char d) { return d >= '0' && d <= '9'; }))
                    discard_word();
                end_word();
                redirection();
            } else if (c == '\'') {
                const auto end = s_.find('\'', i_ + 1);
                if (end == std::string_view::npos) return std::nullopt;
                text(std::string(s_.substr(i_ + 1, end - i_ - 1)), true);
                i_ = end + 1;
            } else if (c == '"') {
                if (!double_quoted()) return std::nullopt;
            } else if (c == '$') {
                if (!dollar(false)) return std::nullopt;
            } else if (c == '`') {
                if (!backtick(false)) return std::nullopt;
            } else if (c == '\\') {
                if (i_ + 1 < s_.size()) text(std::string(1, s_[i_ + 1]), true);
                i_ += 2;
            } else {
                text(std::string(1, c), false);
                ++i_;
            }
        }
        end_word();
        op(ShOp::Newline);
        if (!here_.empty()) return std::nullopt;
        return std::move(out_);
    }

private:
    struct HereDoc {
        std::string delimiter;
        bool strip_tabs = false;
    };

    void text(std::string t, bool quoted) {
        in_word_ = true;
        if (!word_.pieces.empty() && word_.pieces.back().kind == PieceKind::Text && word_.pieces.back().quoted == quoted)
            word_.pieces.back().text += t;
        else
            word_.pieces.push_back({PieceKind::Text, std::move(t), quoted});
    }
    void piece(PieceKind kind, std::string t, bool quoted) {
        in_word_ = true;
        word_.pieces.push_back({kind, std::move(t), quoted});
    }
    void discard_word() {
        word_ = ShWord{};
        in_word_ = false;
    }
    void end_word() {
        if (!in_word_) return;
        word_.redirect = redirect_next_;
        if (redirect_next_ && here_pending_) {
            std::string delimiter;
            for (const auto& p : word_.pieces) delimiter += p.text;
            here_.push_back({delimiter, here_strip_tabs_});
            here_pending_ = false;
        }
        redirect_next_ = false;
        out_.push_back({ShOp::Word, std::move(word_)});
        discard_word();
    }
    void op(ShOp o) { out_.push_back({o, {}}); }

    // `>`, `>>`, `>|`, `>&`, `<`, `<<`, `<<-`, `<&`, `<>`, `&>`, `&>>`: the word after it
    // (or the descriptor after `>&`) is its target.
    void redirection() {
        const char first = s_[i_];
        ++i_;
        bool to_descriptor = false;
        if (first == '&') {
            ++i_;  // '>'
            if (i_ < s_.size() && s_[i_] == '>') ++i_;
        } else if (first == '<' && i_ < s_.size() && s_[i_] == '<') {
            ++i_;
            here_strip_tabs_ = i_ < s_.size() && s_[i_] == '-';
            if (here_strip_tabs_) ++i_;
            here_pending_ = true;
        } else if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '|' || (first == '<' && s_[i_] == '>'))) {
            ++i_;
        } else if (i_ < s_.size() && s_[i_] == '&') {
            ++i_;
            to_descriptor = true;
        }
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
        if (to_descriptor) {
            while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '-')) ++i_;
            return;
        }
        redirect_next_ = true;
    }

    // After a line that opened here-documents, their lines up to each delimiter.
    bool skip_here_documents() {
        for (const auto& h : here_) {
            for (;;) {
                if (i_ >= s_.size()) return false;
                auto end = s_.find('\n', i_);
                if (end == std::string_view::npos) end = s_.size();
                std::string_view line = s_.substr(i_, end - i_);
                i_ = std::min(end + 1, s_.size());
                if (h.strip_tabs)
                    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
                if (line == h.delimiter) break;
            }
        }
        here_.clear();
        return true;
    }

    bool double_quoted() {
        ++i_;
        in_word_ = true;
        if (i_ < s_.size() && s_[i_] == '"') text("", true);  // "" is a word of its own
        while (i_ < s_.size() && s_[i_] != '"') {
            const char c = s_[i_];
            if (c == '\\' && i_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[i_ + 1]) != std::string_view::npos) {
                if (s_[i_ + 1] != '\n') text(std::string(1, s_[i_ + 1]), true);
                i_ += 2;
            } else if (c == '$') {
                if (!dollar(true)) return false;
            } else if (c == '`') {
                if (!backtick(true)) return false;
            } else {
                text(std::string(1, c), true);
                ++i_;
            }
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }

    bool dollar(bool quoted) {
        const std::size_t at = i_ + 1;
        if (at < s_.size() && s_[at] == '(') {
            const auto end = past_closing(s_, at + 1, '(', ')');
            if (end == std::string_view::npos) return false;
            piece(PieceKind::Command, std::string(s_.substr(at + 1, end - at - 2)), quoted);
            i_ = end;
        } else if (at < s_.size() && s_[at] == '{') {
            const auto end = past_closing(s_, at + 1, '{', '}');
            if (end == std::string_view::npos) return false;
            piece(PieceKind::Param, std::string(s_.substr(at + 1, end - at - 2)), quoted);
            i_ = end;
        } else if (at < s_.size() && is_name_start(s_[at])) {
            std::size_t end = at;
            while (end < s_.size() && is_name_char(s_[end])) ++end;
            piece(PieceKind::Param, std::string(s_.substr(at, end - at)), quoted);
            i_ = end;
        } else if (at < s_.size() && std::string_view("0123456789@*#?$!-").find(s_[at]) != std::string_view::npos) {
            piece(PieceKind::Param, std::string(1, s_[at]), quoted);
            i_ = at + 1;
        } else {
            text("$", quoted);
            i_ = at;
        }
        return true;
    }

    bool backtick(bool quoted) {
        std::string inner;
        std::size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != '`') {
            if (s_[j] == '\\' && j + 1 < s_.size()) ++j;
            inner += s_[j++];
        }
        if (j >= s_.size()) return false;
        piece(PieceKind::Command, std::move(inner), quoted);
        i_ = j + 1;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<ShToken> out_;
    ShWord word_;
    bool in_word_ = false;
    bool redirect_next_ = false;
    bool here_pending_ = false;
    bool here_strip_tabs_ = false;
    std::vector<HereDoc> here_;
};

// A simple command: its words and the operator that ended it.
struct SimpleCommand {
    std::vector<ShWord> words;
    ShOp ended_by = ShOp::Newline;
};

std::vector<SimpleCommand> simple_commands(std::vector<ShToken> tokens) {
    std::vector<SimpleCommand> out;
    SimpleCommand current;
    for (auto& t : tokens) {
        if (t.op == ShOp::Word) {
            current.words.push_back(std::move(t.word));
            continue;
        }
        // Brackets stand as commands of their own, so the structure can be followed.
        if (t.op == ShOp::Open || t.op == ShOp::Close) {
            if (!current.words.empty()) out.push_back(std::move(current));
            current = SimpleCommand{};
            SimpleCommand bracket;
            bracket.ended_by = t.op;
            out.push_back(std::move(bracket));
            continue;
        }
        current.ended_by = t.op;
        out.push_back(std::move(current));
        current = SimpleCommand{};
    }
    return out;
}

// The value of a word, as far as it can be told without running anything.
struct Value {
    std::optional<std::string> text;  // none: cannot be told
    bool arguments = false;           // the script's own arguments ("$@")
};

class Reader {
public:
    Reader(const fs::path& script, const std::map<std::string, std::string>& known) : script_(script) {
        for (const auto& [k, v] : known) vars_[k] = v;
    }

    std::optional<ShellCommand> read(std::string_view text) {
        auto tokens = Tokenizer(text).run();
        if (!tokens) return std::nullopt;
        const auto commands = simple_commands(std::move(*tokens));
        ShOp before = ShOp::Newline;
        bool skipping_or = false;  // the rest of a list after `||`: runs only on failure
        for (const auto& c : commands) {
            const ShOp prev = before;
            before = c.ended_by;
            if (case_depth_ > 0) {
                follow_case(c);
                continue;
            }
            if (c.ended_by == ShOp::Open) {
                ++depth_;
                continue;
            }
            if (c.ended_by == ShOp::Close) {
                if (!leave_structure()) return std::nullopt;
                continue;
            }
            if (prev == ShOp::Or) skipping_or = true;
            if (prev == ShOp::Newline || prev == ShOp::Semi || prev == ShOp::Background || prev == ShOp::CaseEnd)
                skipping_or = false;
            const bool piped = prev == ShOp::Pipe || c.ended_by == ShOp::Pipe;
            const bool conditional = prev == ShOp::And;
            switch (command(c, piped, conditional, skipping_or)) {
                case Outcome::Go: break;
                case Outcome::Ends: return depth_ == 0 ? last_ : std::nullopt;
                case Outcome::Fails: return std::nullopt;
            }
        }
        if (depth_ != 0 || case_depth_ != 0) return std::nullopt;
        return last_;
    }

private:
    enum class Outcome { Go, Ends, Fails };

    static std::optional<std::string> literal(const ShWord& w) {
        if (w.pieces.size() != 1 || w.pieces[0].kind != PieceKind::Text || w.pieces[0].quoted) return std::nullopt;
        return w.pieces[0].text;
    }

    bool leave_structure() {
        if (depth_ == 0) return false;
        if (--depth_ == 0 && structure_runs_programs_) {
            // What ran last inside it cannot be told.
            last_.reset();
            structure_runs_programs_ = false;
        }
        return true;
    }

    // Inside `case … esac`: nested cases counted, everything else passed over.
    void follow_case(const SimpleCommand& c) {
        for (const auto& w : c.words) {
            const auto word = literal(w);
            if (word == "case") ++case_depth_;
            if (word == "esac" && --case_depth_ == 0) {
                if (depth_ == 0) last_.reset();
                else structure_runs_programs_ = true;
                return;
            }
        }
    }

    // One simple command; `skipped` when it runs only if an earlier one failed (after
    // `||`), which says nothing of the usual run.
    Outcome command(const SimpleCommand& c, bool piped, bool conditional, bool skipped) {
        std::vector<const ShWord*> words;
        for (const auto& w : c.words)
            if (!w.redirect) words.push_back(&w);
        // Reserved words that open, continue or close a compound command.
        while (!words.empty()) {
            const auto word = literal(*words.front());
            if (word == "if" || word == "while" || word == "until" || word == "for" || word == "select" ||
                word == "{") {
                ++depth_;
            } else if (word == "fi" || word == "done" || word == "}") {
                if (!leave_structure()) return Outcome::Fails;
            } else if (word == "case") {
                case_depth_ = 1;
                SimpleCommand rest;
                for (std::size_t i = 1; i < words.size(); ++i) rest.words.push_back(*words[i]);
                follow_case(rest);
                return Outcome::Go;
            } else if (word == "esac") {
                return Outcome::Fails;
            } else if (word == "function") {
                if (words.size() > 1) words.erase(words.begin());  // its name goes below
            } else if (!(word == "then" || word == "do" || word == "else" || word == "elif" || word == "!")) {
                break;
            }
            words.erase(words.begin());
        }
        if (words.empty() || (skipped && depth_ == 0)) return Outcome::Go;

        // Variables set before the program are its own; alone, they are the shell's.
        std::size_t at = 0;
        std::vector<std::pair<std::string, const ShWord*>> settings;
        while (at < words.size()) {
            auto setting = assignment(*words[at]);
            if (!setting) break;
            settings.push_back(*setting);
            ++at;
        }
        if (at == words.size()) {
            for (const auto& [name, value] : settings) {
                if (depth_ > 0)
                    vars_[name] = std::nullopt;  // set or not, it cannot be told
                else
                    set_var(name, value);
            }
            return Outcome::Go;
        }
        const Value program = value_of(*words[at]);
        if (depth_ > 0) {
            // Inside a compound command: whether and when it runs cannot be told.
            const std::string name = program.text.value_or("");
            if (name == "cd" || name == "pushd" || name == "popd") folder_.reset();
            if (name == "export" || name == "readonly" || name == "local" || name == "declare" || name == "typeset")
                for (std::size_t i = at + 1; i < words.size(); ++i)
                    if (auto s = assignment(*words[i])) vars_[s->first] = std::nullopt;
            if (!is_quiet(name) && name != "cd") structure_runs_programs_ = true;
            return Outcome::Go;
        }
        if (!program.text) {
            last_.reset();
            return Outcome::Go;
        }
        std::string name = *program.text;
        bool execs = false;
        if (name == "exec") {
            ++at;
            while (at < words.size()) {
                const auto option = literal(*words[at]);
                if (option == "-a") {
                    at += 2;
                } else if (option == "-c" || option == "-l" || option == "-cl" || option == "-lc") {
                    ++at;
                } else {
                    if (option == "--") ++at;
                    break;
                }
            }
            if (at >= words.size()) return Outcome::Go;  // redirections of the shell's own
            execs = !conditional;
            const Value target = value_of(*words[at]);
            if (!target.text || target.arguments) {
                last_.reset();
                return execs ? Outcome::Ends : Outcome::Go;
            }
            name = *target.text;
        }
        if (name == "cd" && !piped) {
            change_folder(words, at + 1);
            return Outcome::Go;
        }
        if (name == "export" || name == "readonly" || name == "local" || name == "declare" || name == "typeset") {
            for (std::size_t i = at + 1; i < words.size(); ++i)
                if (auto s = assignment(*words[i])) set_var(s->first, s->second);
            return Outcome::Go;
        }
        if (name == "unset") {
            for (std::size_t i = at + 1; i < words.size(); ++i)
                if (auto n = literal(*words[i])) vars_[*n] = std::string();
            return Outcome::Go;
        }
        if (name == "." || name == "source" || name == "eval" || name == "pushd" || name == "popd") {
            // What a sourced file or evaluated text does cannot be told.
            for (auto& [k, v] : vars_) v.reset();
            folder_.reset();
            last_.reset();
            return Outcome::Go;
        }
        if (name == "exit" && !conditional && !piped) return Outcome::Ends;
        if (is_quiet(name)) return Outcome::Go;
        if (piped) {
            last_.reset();
            return Outcome::Go;
        }
        ShellCommand cmd;
        cmd.words.push_back(name);
        for (std::size_t i = at + 1; i < words.size(); ++i) {
            const Value v = value_of(*words[i]);
            if (v.arguments) continue;
            cmd.words.push_back(v.text.value_or(std::string()));
        }
        cmd.folder = folder_;
        last_ = std::move(cmd);
        return execs ? Outcome::Ends : Outcome::Go;
    }

    static bool is_quiet(std::string_view name) {
        return std::find(std::begin(kQuietBuiltins), std::end(kQuietBuiltins), name) != std::end(kQuietBuiltins);
    }

    // `name=value` as the shell reads it: a name, then `=`, unquoted.
    static std::optional<std::pair<std::string, const ShWord*>> assignment(const ShWord& w) {
        if (w.pieces.empty() || w.pieces[0].kind != PieceKind::Text || w.pieces[0].quoted) return std::nullopt;
        const std::string& t = w.pieces[0].text;
        const auto eq = t.find('=');
        if (eq == std::string::npos || eq == 0 || !is_name_start(t[0])) return std::nullopt;
        for (std::size_t i = 1; i < eq; ++i)
            if (!is_name_char(t[i])) return std::nullopt;
        return std::pair<std::string, const ShWord*>(t.substr(0, eq), &w);
    }

    void set_var(const std::string& name, const ShWord* w) {
        // The value is the word after the `=`.
        ShWord value = *w;
        value.pieces[0].text.erase(0, name.size() + 1);
        const Value v = value_of(value);
        vars_[name] = v.arguments ? std::nullopt : v.text;
    }

    void change_folder(const std::vector<const ShWord*>& words, std::size_t at) {
        while (at < words.size()) {
            const auto option = literal(*words[at]);
            if (option != "-P" && option != "-L" && option != "--" && option != "-e") break;
            ++at;
        }
        if (at >= words.size()) {
            folder_ = known_var("HOME");
            return;
        }
        folder_ = folder_after(folder_, value_of(*words[at]).text);
    }

    static std::optional<fs::path> folder_after(const std::optional<fs::path>& from, const std::optional<std::string>& to) {
        if (!to || to->empty()) return std::nullopt;
        const fs::path target(*to);
        if (target.is_absolute()) return target.lexically_normal();
        if (!from) return std::nullopt;
        return (*from / target).lexically_normal();
    }

    std::optional<fs::path> known_var(const std::string& name) const {
        auto it = vars_.find(name);
        if (it == vars_.end() || !it->second || it->second->empty()) return std::nullopt;
        return fs::path(*it->second);
    }

    Value value_of(const ShWord& w) const {
        if (w.pieces.size() == 1 && w.pieces[0].kind == PieceKind::Param &&
            (w.pieces[0].text == "@" || w.pieces[0].text == "*"))
            return Value{std::nullopt, true};
        std::string out;
        for (const auto& p : w.pieces) {
            std::optional<std::string> part;
            if (p.kind == PieceKind::Text) {
                part = p.text;
                // A `~` that starts a word is the home folder.
                if (&p == &w.pieces.front() && !p.quoted && (p.text == "~" || p.text.starts_with("~/"))) {
                    auto home = known_var("HOME");
                    part = home ? std::optional<std::string>(home->string() + p.text.substr(1)) : std::nullopt;
                }
            } else if (p.kind == PieceKind::Param) {
                part = parameter(p.text);
            } else {
                part = substitution(p.text);
            }
            if (!part) return Value{};
            out += *part;
        }
        return Value{out, false};
    }

    std::optional<std::string> parameter(std::string_view p) const {
        std::string_view name = p;
        std::string_view op;
        if (const auto cut = p.find_first_of("%#:/^,"); cut != std::string_view::npos && cut > 0) {
            name = p.substr(0, cut);
            op = p.substr(cut);
        }
        std::optional<std::string> value;
        if (name == "0" || name == "BASH_SOURCE" || name == "BASH_SOURCE[0]") {
            value = script_.string();
        } else if (name == "PWD") {
            if (folder_) value = folder_->string();
        } else if (auto it = vars_.find(std::string(name)); it != vars_.end()) {
            value = it->second;
        }
        if (!value) return std::nullopt;
        if (op.empty()) return value;
        // Its folder (`%/*`) or its file name (`##*/`); other forms cannot be told.
        if (op == "%/*") {
            const auto slash = value->rfind('/');
            if (slash == std::string::npos) return std::nullopt;
            return slash == 0 ? std::string("/") : value->substr(0, slash);
        }
        if (op == "##*/") return value->substr(value->rfind('/') + 1);
        return std::nullopt;
    }

    // What `$(…)` gives: the folder of a path (`dirname`), a path with its links resolved
    // (`realpath`, `readlink -f`), the folder after `cd … && pwd`, an echoed word.
    std::optional<std::string> substitution(std::string_view inner) const {
        // Substitutions within substitutions are read a few deep (the text is anyone's).
        if (nesting_ >= kMaxNesting) return std::nullopt;
        ++nesting_;
        auto result = substitution_of(inner);
        --nesting_;
        return result;
    }

    std::optional<std::string> substitution_of(std::string_view inner) const {
        auto tokens = Tokenizer(inner).run();
        if (!tokens) return std::nullopt;
        std::optional<fs::path> folder = folder_;
        std::optional<std::string> result;
        for (const auto& c : simple_commands(std::move(*tokens))) {
            if (c.words.empty()) {
                if (c.ended_by == ShOp::Newline) continue;
                return std::nullopt;
            }
            if (c.ended_by == ShOp::Pipe || c.ended_by == ShOp::Or || c.ended_by == ShOp::Background ||
                c.ended_by == ShOp::Open || c.ended_by == ShOp::Close)
                return std::nullopt;
            std::vector<const ShWord*> words;
            for (const auto& w : c.words)
                if (!w.redirect) words.push_back(&w);
            // Redirections alone (`$(<file)` reads the file): what they give cannot be told.
            if (words.empty()) return std::nullopt;
            const auto name = literal(*words.front());
            std::vector<std::string> args;
            for (std::size_t i = 1; i < words.size(); ++i) {
                const auto a = literal(*words[i]);
                if (a && a->starts_with('-') && a != "-") {
                    if (*a == "--" || ((name == "readlink" || name == "realpath" || name == "pwd") &&
                                       (*a == "-f" || *a == "-e" || *a == "-m" || *a == "-P" || *a == "-L")))
                        continue;
                    return std::nullopt;
                }
                auto v = value_of(*words[i]);
                if (!v.text || v.arguments) return std::nullopt;
                args.push_back(*v.text);
            }
            result.reset();
            if (name == "cd" && args.size() <= 1) {
                folder = args.empty() ? known_var("HOME") : folder_after(folder, args[0]);
                if (!folder) return std::nullopt;
            } else if (name == "pwd" && args.empty() && folder) {
                result = folder->string();
            } else if (name == "dirname" && args.size() == 1) {
                const auto slash = args[0].rfind('/');
                if (slash == std::string::npos) return std::nullopt;
                result = slash == 0 ? std::string("/") : args[0].substr(0, slash);
            } else if ((name == "realpath" || name == "readlink") && args.size() == 1) {
                auto path = folder_after(folder, args[0]);
                if (!path) return std::nullopt;
                std::error_code ec;
                const fs::path real = fs::weakly_canonical(*path, ec);
                result = ec ? path->string() : real.string();
            } else if (name == "echo" && args.size() == 1) {
                result = args[0];
            } else {
                return std::nullopt;
            }
        }
        return result;
    }

    static constexpr int kMaxNesting = 8;

    fs::path script_;
    mutable int nesting_ = 0;
    std::map<std::string, std::optional<std::string>> vars_;
    std::optional<fs::path> folder_;
    std::optional<ShellCommand> last_;
    int depth_ = 0;
    int case_depth_ = 0;
    bool structure_runs_programs_ = false;
};

// A program's name with any version after it (bash5.2, ksh93).
bool is_shell_name(std::string_view program) {
    for (std::string_view shell : kShells) {
        if (!program.starts_with(shell)) continue;
        const std::string_view rest = program.substr(shell.size());
        if (rest.empty() || (rest[0] >= '0' && rest[0] <= '9') || rest[0] == '.' || rest[0] == '-') return true;
    }
    return false;
}

}  // namespace shell_reading

bool is_shell(std::string_view program) { return shell_reading::is_shell_name(program); }

std::optional<std::string> shebang_interpreter(std::string_view head) {
    if (!head.starts_with("#!")) return std::nullopt;
    head.remove_prefix(2);
    head = head.substr(0, head.find('\n'));
    std::vector<std::string_view> words;
    while (!head.empty()) {
        const auto start = head.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) break;
        head.remove_prefix(start);
        const auto end = head.find_first_of(" \t\r");
        words.push_back(head.substr(0, end));
        head.remove_prefix(end == std::string_view::npos ? head.size() : end);
    }
    if (words.empty()) return std::nullopt;
    auto file_of = [](std::string_view w) { return std::string(w.substr(w.rfind('/') + 1)); };
    std::string program = file_of(words[0]);
    if (program != "env") return program;
    // `env [-S] [NAME=value…] program`
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with('-') || words[i].find('=') != std::string_view::npos) continue;
        return file_of(words[i]);
    }
    return std::nullopt;
}

std::optional<ShellCommand> last_shell_command(std::string_view text, const fs::path& script,
                                               const std::map<std::string, std::string>& known) {
    return shell_reading::Reader(script, known).read(text);
}

}  // namespace vantle::platform
