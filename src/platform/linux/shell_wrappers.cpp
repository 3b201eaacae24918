#include "platform/linux/shell_wrappers.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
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

// The script's structure: lists of and-or lists of pipelines of commands, compound
// commands holding lists of their own.
struct Command;
struct Pipeline {
    std::vector<std::unique_ptr<Command>> commands;
    bool negated = false;  // `! …`
};
struct AndOr {
    std::vector<Pipeline> pipelines;
    std::vector<ShOp> ops;  // And or Or, between each two pipelines
};
using CommandList = std::vector<AndOr>;

enum class CommandKind { Simple, If, While, Until, For, Case, Group, Subshell, Function };
struct CaseItem {
    std::vector<ShWord> patterns;
    CommandList body;
};
struct Command {
    CommandKind kind = CommandKind::Simple;
    // Simple: its words, redirections among them; For: the words after `in`.
    std::vector<ShWord> words;
    bool words_given = true;  // For: false without `in` (it goes over the script's arguments)
    std::string name;         // For: its variable; Function: the function's name
    // If: a condition and its body for `if` and each `elif`, then the `else` body when
    // there is one; While, Until: the condition and the body; the others: the body.
    std::vector<CommandList> lists;
    ShWord subject;  // Case: the word its patterns are matched against
    std::vector<CaseItem> items;
};

// Builds the structure from the tokens; none where the text is no script a shell would
// run (an `if` without `fi`, a stray `done`), or nests deeper than a few dozen levels.
class Parser {
public:
    explicit Parser(std::vector<ShToken> tokens) : t_(std::move(tokens)) {}

    std::optional<CommandList> script() {
        auto list = parse_list();
        if (!list || at_ < t_.size()) return std::nullopt;
        return list;
    }

private:
    static constexpr int kMaxNesting = 64;

    bool at_op(ShOp o) const { return at_ < t_.size() && t_[at_].op == o; }
    // The token in hand is the unquoted word `w`.
    bool at_word(std::string_view w) const {
        if (at_ >= t_.size() || t_[at_].op != ShOp::Word) return false;
        const auto& pieces = t_[at_].word.pieces;
        return pieces.size() == 1 && pieces[0].kind == PieceKind::Text && !pieces[0].quoted && pieces[0].text == w;
    }
    bool at_list_end() const {
        if (at_ >= t_.size() || at_op(ShOp::Close) || at_op(ShOp::CaseEnd)) return true;
        for (std::string_view w : {"then", "elif", "else", "fi", "do", "done", "esac", "}"})
            if (at_word(w)) return true;
        return false;
    }
    void skip_newlines() {
        while (at_op(ShOp::Newline)) ++at_;
    }
    bool expect_word(std::string_view w) {
        if (!at_word(w)) return false;
        ++at_;
        return true;
    }
    // The redirections a compound command may end with (`done < list`, `} > log`).
    void skip_redirections() {
        while (at_op(ShOp::Word) && t_[at_].word.redirect) ++at_;
    }

    std::optional<CommandList> parse_list() {
        CommandList out;
        for (;;) {
            while (at_op(ShOp::Newline) || at_op(ShOp::Semi)) ++at_;
            if (at_list_end()) return out;
            auto and_or = parse_and_or();
            if (!and_or) return std::nullopt;
            out.push_back(std::move(*and_or));
            if (at_op(ShOp::Newline) || at_op(ShOp::Semi) || at_op(ShOp::Background)) {
                ++at_;
                continue;
            }
            if (at_list_end()) return out;
            return std::nullopt;
        }
    }

    std::optional<AndOr> parse_and_or() {
        AndOr out;
        for (;;) {
            auto pipeline = parse_pipeline();
            if (!pipeline) return std::nullopt;
            out.pipelines.push_back(std::move(*pipeline));
            if (!at_op(ShOp::And) && !at_op(ShOp::Or)) return out;
            out.ops.push_back(t_[at_].op);
            ++at_;
            skip_newlines();
        }
    }

    std::optional<Pipeline> parse_pipeline() {
        Pipeline out;
        if (at_word("!")) {
            out.negated = true;
            ++at_;
        }
        for (;;) {
            auto command = parse_command();
            if (!command) return std::nullopt;
            out.commands.push_back(std::move(command));
            if (!at_op(ShOp::Pipe)) return out;
            ++at_;
            skip_newlines();
        }
    }

    std::unique_ptr<Command> parse_command() {
        if (depth_ >= kMaxNesting || at_list_end()) return nullptr;
        ++depth_;
        auto out = parse_command_within();
        --depth_;
        if (out && out->kind != CommandKind::Simple && out->kind != CommandKind::Function) skip_redirections();
        return out;
    }

    std::unique_ptr<Command> parse_command_within() {
        auto out = std::make_unique<Command>();
        auto body = [&](CommandKind kind, std::string_view closing) -> std::unique_ptr<Command> {
            out->kind = kind;
            auto list = parse_list();
            if (!list || !expect_word(closing)) return nullptr;
            out->lists.push_back(std::move(*list));
            return std::move(out);
        };
        if (at_op(ShOp::Open)) {
            ++at_;
            out->kind = CommandKind::Subshell;
            auto list = parse_list();
            if (!list || !at_op(ShOp::Close)) return nullptr;
            ++at_;
            out->lists.push_back(std::move(*list));
            return out;
        }
        if (at_word("{")) {
            ++at_;
            return body(CommandKind::Group, "}");
        }
        if (at_word("if")) return parse_if(std::move(out));
        if (at_word("while") || at_word("until")) {
            out->kind = at_word("while") ? CommandKind::While : CommandKind::Until;
            ++at_;
            auto condition = parse_list();
            if (!condition || !expect_word("do")) return nullptr;
            out->lists.push_back(std::move(*condition));
            return body(out->kind, "done");
        }
        if (at_word("for") || at_word("select")) return parse_for(std::move(out));
        if (at_word("case")) return parse_case(std::move(out));
        if (at_word("function")) {
            ++at_;
            if (!at_op(ShOp::Word)) return nullptr;
            out->name = word_text(t_[at_].word);
            ++at_;
            if (at_op(ShOp::Open)) {
                ++at_;
                if (!at_op(ShOp::Close)) return nullptr;
                ++at_;
            }
            return function_body(std::move(out));
        }
        if (at_op(ShOp::Word) && at_ + 2 < t_.size() && t_[at_ + 1].op == ShOp::Open && t_[at_ + 2].op == ShOp::Close) {
            out->name = word_text(t_[at_].word);
            at_ += 3;
            return function_body(std::move(out));
        }
        out->kind = CommandKind::Simple;
        while (at_op(ShOp::Word)) out->words.push_back(std::move(t_[at_++].word));
        if (out->words.empty()) return nullptr;
        return out;
    }

    std::unique_ptr<Command> function_body(std::unique_ptr<Command> out) {
        skip_newlines();
        auto command = parse_command();
        if (!command || command->kind == CommandKind::Simple || command->kind == CommandKind::Function) return nullptr;
        out->kind = CommandKind::Function;
        AndOr and_or;
        and_or.pipelines.emplace_back();
        and_or.pipelines.back().commands.push_back(std::move(command));
        out->lists.emplace_back();
        out->lists.back().push_back(std::move(and_or));
        return out;
    }

    std::unique_ptr<Command> parse_if(std::unique_ptr<Command> out) {
        out->kind = CommandKind::If;
        ++at_;
        for (;;) {
            auto condition = parse_list();
            if (!condition || !expect_word("then")) return nullptr;
            auto branch = parse_list();
            if (!branch) return nullptr;
            out->lists.push_back(std::move(*condition));
            out->lists.push_back(std::move(*branch));
            if (expect_word("elif")) continue;
            if (expect_word("else")) {
                auto otherwise = parse_list();
                if (!otherwise) return nullptr;
                out->lists.push_back(std::move(*otherwise));
            }
            if (!expect_word("fi")) return nullptr;
            return out;
        }
    }

    std::unique_ptr<Command> parse_for(std::unique_ptr<Command> out) {
        out->kind = CommandKind::For;
        ++at_;
        if (!at_op(ShOp::Word)) return nullptr;
        out->name = word_text(t_[at_].word);
        ++at_;
        skip_newlines();
        if (expect_word("in")) {
            while (at_op(ShOp::Word)) out->words.push_back(std::move(t_[at_++].word));
            if (!at_op(ShOp::Semi) && !at_op(ShOp::Newline)) return nullptr;
        } else {
            out->words_given = false;
        }
        if (at_op(ShOp::Semi)) ++at_;
        skip_newlines();
        if (!expect_word("do")) return nullptr;
        auto list = parse_list();
        if (!list || !expect_word("done")) return nullptr;
        out->lists.push_back(std::move(*list));
        return out;
    }

    std::unique_ptr<Command> parse_case(std::unique_ptr<Command> out) {
        out->kind = CommandKind::Case;
        ++at_;
        if (!at_op(ShOp::Word)) return nullptr;
        out->subject = std::move(t_[at_++].word);
        skip_newlines();
        if (!expect_word("in")) return nullptr;
        for (;;) {
            skip_newlines();
            if (expect_word("esac")) return out;
            if (at_op(ShOp::Open)) ++at_;
            CaseItem item;
            for (;;) {
                if (!at_op(ShOp::Word)) return nullptr;
                item.patterns.push_back(std::move(t_[at_++].word));
                if (!at_op(ShOp::Pipe)) break;
                ++at_;
            }
            if (!at_op(ShOp::Close)) return nullptr;
            ++at_;
            auto list = parse_list();
            if (!list) return nullptr;
            item.body = std::move(*list);
            out->items.push_back(std::move(item));
            if (at_op(ShOp::CaseEnd)) ++at_;
        }
    }

    static std::string word_text(const ShWord& w) {
        std::string out;
        for (const auto& p : w.pieces) out += p.text;
        return out;
    }

    std::vector<ShToken> t_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

enum class Truth { False, True, Unknown };

Truth negated(Truth t) { return t == Truth::Unknown ? t : t == Truth::True ? Truth::False : Truth::True; }

bool is_plain_name(std::string_view s) {
    if (s.empty() || !is_name_start(s[0])) return false;
    return std::all_of(s.begin(), s.end(), is_name_char);
}

// Reads a script as it would run, without running anything: what it runs for sure is
// followed in order; what may run or not (a branch whose condition cannot be told, a
// loop's body) only makes what it touches unknown. Conditions are told where they test
// strings or paths (`[ -d "$LIB" ]`, `[ -z "$X" ]`), a `case` where its word can be
// told, a `for` loop where its words can be, `uname` says what this machine is, and a
// variable the script never sets is taken as unset (as it is in the usual run: a
// debugger's or a platform's override).
class Reader {
public:
    Reader(const fs::path& script, const std::map<std::string, std::string>& known, const PathLook& may_look)
        : script_(script), may_look_(may_look) {
        for (const auto& [k, v] : known) vars_[k] = v;
    }

    std::optional<ShellCommand> read(std::string_view text) {
        auto tokens = Tokenizer(text).run();
        if (!tokens) return std::nullopt;
        auto script = Parser(std::move(*tokens)).script();
        if (!script) return std::nullopt;
        if (run_list(*script, true) == Flow::Fails || work_ > kMaxWork) return std::nullopt;
        return last_;
    }

private:
    // How a command list ends: on to the next command, out of a loop (`break`, with
    // `jump_levels_` loops to leave), to a loop's next round, out of a function, at the
    // end of the script (it execs or exits for sure), or not read at all (too much work).
    enum class Flow { Next, Break, Continue, Return, Ends, Fails };

    // How many commands one script may run, loops and calls counted: the text is anyone's.
    static constexpr std::size_t kMaxSteps = 20'000;
    // How many characters its words may make in all, and one word at most (a path).
    static constexpr std::size_t kMaxWork = 4u << 20;
    static constexpr std::size_t kMaxValue = 8192;
    static constexpr int kMaxCalls = 16;
    static constexpr int kMaxRunning = 96;

    static std::optional<std::string> literal(const ShWord& w) {
        if (w.pieces.size() != 1 || w.pieces[0].kind != PieceKind::Text || w.pieces[0].quoted) return std::nullopt;
        return w.pieces[0].text;
    }

    static bool is_quiet(std::string_view name) {
        return std::find(std::begin(kQuietBuiltins), std::end(kQuietBuiltins), name) != std::end(kQuietBuiltins);
    }

    Flow run_list(const CommandList& list, bool sure) {
        for (const auto& and_or : list) {
            const Flow flow = run_and_or(and_or, sure);
            if (flow != Flow::Next) return flow;
            // A loop that may have been left here: what follows in it may not run.
            if (maybe_jumped_) sure = false;
        }
        return Flow::Next;
    }

    // Commands joined by `&&` and `||`. A test (`[ … ]`) tells whether what follows it
    // runs; another command is taken to succeed, as it does in the usual run, so the part
    // after its `||` is passed over and the part after its `&&` runs, though an exec
    // there may not end the script.
    Flow run_and_or(const AndOr& and_or, bool sure) {
        Truth status = Truth::True;
        bool assumed = false;
        for (std::size_t i = 0; i < and_or.pipelines.size(); ++i) {
            const Pipeline& p = and_or.pipelines[i];
            if (i > 0) {
                const bool after_and = and_or.ops[i - 1] == ShOp::And;
                if ((after_and && status == Truth::False) || (!after_and && status != Truth::False)) {
                    // Passed over; what it may do counts only where nothing is sure.
                    if (!sure && run_pipeline(p, false, false) == Flow::Fails) return Flow::Fails;
                    continue;
                }
                if (status == Truth::Unknown) {
                    if (run_pipeline(p, false, false) == Flow::Fails) return Flow::Fails;
                    continue;
                }
            }
            if (!sure) {
                if (run_pipeline(p, false, false) == Flow::Fails) return Flow::Fails;
                status = Truth::Unknown;
                continue;
            }
            if (auto t = test_of(p)) {
                status = *t;
                continue;
            }
            const Flow flow = run_pipeline(p, true, assumed);
            if (flow != Flow::Next) return flow;
            status = Truth::True;
            assumed = true;
        }
        return Flow::Next;
    }

    // A pipeline's commands run side by side in subshells: none is the script's last.
    Flow run_pipeline(const Pipeline& p, bool sure, bool conditional) {
        if (p.commands.size() == 1) return run_command(*p.commands.front(), sure, conditional);
        for (const auto& c : p.commands)
            if (run_command(*c, false, false) == Flow::Fails) return Flow::Fails;
        return Flow::Next;
    }

    Flow run_command(const Command& c, bool sure, bool conditional) {
        // Compound commands within functions called within others: the reader runs on a
        // thread of a small stack.
        if (++steps_ > kMaxSteps || running_ >= kMaxRunning) return Flow::Fails;
        ++running_;
        const Flow flow = run_command_within(c, sure, conditional);
        --running_;
        return flow;
    }

    Flow run_command_within(const Command& c, bool sure, bool conditional) {
        switch (c.kind) {
            case CommandKind::Simple: return simple(c.words, sure, conditional);
            case CommandKind::If: return run_if(c, sure);
            case CommandKind::While:
            case CommandKind::Until: return run_while(c, sure);
            case CommandKind::For: return run_for(c, sure);
            case CommandKind::Case: return run_case(c, sure);
            case CommandKind::Group: return run_list(c.lists.front(), sure);
            case CommandKind::Subshell: {
                // Its folder and variables are its own; it is no command of the script's.
                const auto vars = vars_;
                const auto folder = folder_;
                const Flow flow = run_list(c.lists.front(), false);
                vars_ = vars;
                folder_ = folder;
                return flow == Flow::Fails ? flow : Flow::Next;
            }
            case CommandKind::Function: functions_[c.name] = &c.lists.front(); return Flow::Next;
        }
        return Flow::Fails;
    }

    // The lists from `from` on, each of which may run or not.
    Flow run_maybe(const std::vector<CommandList>& lists, std::size_t from) {
        for (std::size_t i = from; i < lists.size(); ++i)
            if (run_list(lists[i], false) == Flow::Fails) return Flow::Fails;
        return Flow::Next;
    }

    Flow run_if(const Command& c, bool sure) {
        const auto& lists = c.lists;
        if (!sure) return run_maybe(lists, 0);
        for (std::size_t i = 0; i + 1 < lists.size(); i += 2) {
            const Truth t = condition(lists[i]);
            if (failed_) return Flow::Fails;
            if (t == Truth::True) return run_list(lists[i + 1], true);
            if (t == Truth::Unknown) return run_maybe(lists, i + 1);
        }
        if (lists.size() % 2 == 1) return run_list(lists.back(), true);
        return Flow::Next;
    }

    Flow run_while(const Command& c, bool sure) {
        Truth t = condition(c.lists[0]);
        if (failed_) return Flow::Fails;
        if (c.kind == CommandKind::Until) t = negated(t);
        if (sure && t == Truth::False) return Flow::Next;
        // How many times it runs cannot be told.
        const bool jumped = maybe_jumped_;
        ++loop_depth_;
        const Flow flow = run_maybe(c.lists, 0);
        --loop_depth_;
        maybe_jumped_ = jumped;
        return flow;
    }

    Flow run_for(const Command& c, bool sure) {
        std::optional<std::vector<std::string>> values;
        if (c.words_given) {
            values.emplace();
            for (const auto& w : c.words) {
                auto fields = fields_of(w);
                if (!fields) {
                    values.reset();
                    break;
                }
                values->insert(values->end(), fields->begin(), fields->end());
            }
        }
        const bool jumped = maybe_jumped_;
        ++loop_depth_;
        Flow out = Flow::Next;
        if (sure && values) {
            for (const auto& value : *values) {
                const bool now_sure = !maybe_jumped_;
                vars_[c.name] = now_sure ? std::optional<std::string>(value) : std::nullopt;
                const Flow flow = run_list(c.lists.front(), now_sure);
                if (flow == Flow::Break || flow == Flow::Continue) {
                    if (--jump_levels_ > 0) {
                        out = flow;
                        break;
                    }
                    if (flow == Flow::Break) break;
                    continue;
                }
                if (flow != Flow::Next) {
                    out = flow;
                    break;
                }
                if (++steps_ > kMaxSteps) {
                    out = Flow::Fails;
                    break;
                }
            }
        } else {
            vars_[c.name] = std::nullopt;
            out = run_list(c.lists.front(), false);
        }
        --loop_depth_;
        maybe_jumped_ = jumped;
        return out;
    }

    Flow run_case(const Command& c, bool sure) {
        std::optional<std::string> subject;
        if (sure) {
            const Value v = value_of(c.subject);
            if (!v.arguments) subject = v.text;
        }
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            if (!subject) {
                if (run_list(c.items[i].body, false) == Flow::Fails) return Flow::Fails;
                continue;
            }
            for (const auto& pattern : c.items[i].patterns) {
                const auto glob = pattern_of(pattern);
                if (!glob) {
                    // Whether this or a later pattern matches cannot be told.
                    subject.reset();
                    break;
                }
                if (::fnmatch(glob->c_str(), subject->c_str(), 0) == 0) return run_list(c.items[i].body, true);
            }
            if (!subject && run_list(c.items[i].body, false) == Flow::Fails) return Flow::Fails;
        }
        return Flow::Next;
    }

    // Whether a condition holds, when it is made of tests; any other command list runs
    // (it may do anything), and whether it succeeds cannot be told.
    Truth condition(const CommandList& list) {
        if (list.size() == 1) {
            const AndOr& and_or = list.front();
            std::vector<Truth> tests;
            for (const auto& p : and_or.pipelines) {
                auto t = test_of(p);
                if (!t) break;
                tests.push_back(*t);
            }
            if (tests.size() == and_or.pipelines.size()) {
                Truth status = tests.front();
                for (std::size_t i = 1; i < tests.size(); ++i) {
                    if (and_or.ops[i - 1] == ShOp::And) {
                        if (status == Truth::True) status = tests[i];
                        else if (status == Truth::Unknown && tests[i] != Truth::False) status = Truth::Unknown;
                        else if (status == Truth::Unknown) status = Truth::False;
                    } else {
                        if (status == Truth::False) status = tests[i];
                        else if (status == Truth::Unknown && tests[i] == Truth::True) status = Truth::True;
                    }
                }
                return status;
            }
        }
        if (run_list(list, false) == Flow::Fails) failed_ = true;
        return Truth::Unknown;
    }

    // What a test command (`[ … ]`, `[[ … ]]`, `test …`, `true`, `false`, `:`) gives;
    // none for any other pipeline.
    std::optional<Truth> test_of(const Pipeline& p) const {
        if (p.commands.size() != 1 || p.commands.front()->kind != CommandKind::Simple) return std::nullopt;
        std::vector<const ShWord*> words;
        for (const auto& w : p.commands.front()->words)
            if (!w.redirect) words.push_back(&w);
        if (words.empty()) return std::nullopt;
        const auto name = literal(*words.front());
        if (!name) return std::nullopt;
        std::optional<Truth> out;
        if (name == "true" || name == ":") {
            out = Truth::True;
        } else if (name == "false") {
            out = Truth::False;
        } else if (name == "[" || name == "[[" || name == "test") {
            const bool brackets = name != "test";
            const std::string_view closing = name == "[" ? "]" : "]]";
            if (brackets && literal(*words.back()) != closing) return Truth::Unknown;
            const std::size_t end = words.size() - (brackets ? 1 : 0);
            std::vector<std::string> args;
            for (std::size_t i = 1; i < end; ++i) {
                // An unset variable's unquoted expansion is no argument at all in `[`.
                if (name != "[[" && expands_to_nothing(*words[i])) continue;
                const Value v = value_of(*words[i], true);
                if (!v.text || v.arguments) return Truth::Unknown;
                args.push_back(*v.text);
            }
            out = test_args(args, name == "[[");
        }
        if (out && p.negated) out = negated(*out);
        return out;
    }

    Truth test_args(const std::vector<std::string>& a, bool double_brackets) const {
        switch (a.size()) {
            case 0: return Truth::False;
            case 1: return a[0].empty() ? Truth::False : Truth::True;
            case 2:
                if (a[0] == "!") return a[1].empty() ? Truth::True : Truth::False;
                return unary_test(a[0], a[1]);
            case 3:
                if (auto t = binary_test(a[0], a[1], a[2], double_brackets)) return *t;
                if (a[0] == "!") return negated(unary_test(a[1], a[2]));
                return Truth::Unknown;
            case 4:
                if (a[0] == "!")
                    if (auto t = binary_test(a[1], a[2], a[3], double_brackets)) return negated(*t);
                return Truth::Unknown;
            default: return Truth::Unknown;
        }
    }

    Truth unary_test(const std::string& op, const std::string& arg) const {
        if (op == "-z") return arg.empty() ? Truth::True : Truth::False;
        if (op == "-n") return arg.empty() ? Truth::False : Truth::True;
        if (op.size() != 2 || op[0] != '-' || std::string_view("efdLhxrswa").find(op[1]) == std::string_view::npos)
            return Truth::Unknown;
        if (arg.empty()) return Truth::False;
        const auto path = folder_after(folder_, arg);
        if (!path || !may_look(*path)) return Truth::Unknown;
        struct stat st {};
        const bool link_test = op == "-L" || op == "-h";
        if ((link_test ? ::lstat(path->c_str(), &st) : ::stat(path->c_str(), &st)) != 0) return Truth::False;
        bool holds = true;
        switch (op[1]) {
            case 'f': holds = S_ISREG(st.st_mode); break;
            case 'd': holds = S_ISDIR(st.st_mode); break;
            case 'L':
            case 'h': holds = S_ISLNK(st.st_mode); break;
            case 's': holds = st.st_size > 0; break;
            case 'x': holds = ::access(path->c_str(), X_OK) == 0; break;
            case 'r': holds = ::access(path->c_str(), R_OK) == 0; break;
            case 'w': holds = ::access(path->c_str(), W_OK) == 0; break;
            default: break;  // -e, -a: it exists
        }
        return holds ? Truth::True : Truth::False;
    }

    static std::optional<Truth> binary_test(const std::string& l, const std::string& op, const std::string& r,
                                            bool double_brackets) {
        auto truth = [](bool b) { return b ? Truth::True : Truth::False; };
        if (op == "=" || op == "==" || op == "!=") {
            // `[[ x == pattern ]]` matches a pattern: only a plain one is told here.
            if (double_brackets && r.find_first_of("*?[") != std::string::npos) return Truth::Unknown;
            return truth((l == r) == (op != "!="));
        }
        static constexpr std::string_view kNumeric[] = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
        const auto numeric = std::find(std::begin(kNumeric), std::end(kNumeric), op);
        if (numeric == std::end(kNumeric)) return std::nullopt;
        long long a = 0, b = 0;
        auto number = [](const std::string& s, long long& v) {
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            return ec == std::errc() && end == s.data() + s.size() && !s.empty();
        };
        if (!number(l, a) || !number(r, b)) return Truth::Unknown;
        switch (numeric - std::begin(kNumeric)) {
            case 0: return truth(a == b);
            case 1: return truth(a != b);
            case 2: return truth(a < b);
            case 3: return truth(a <= b);
            case 4: return truth(a > b);
            default: return truth(a >= b);
        }
    }

    // One simple command. `sure`: it runs, in this order (else it may run or not, or
    // many times); `conditional`: only if an earlier command of its list succeeded.
    Flow simple(const std::vector<ShWord>& all, bool sure, bool conditional) {
        std::vector<const ShWord*> words;
        for (const auto& w : all)
            if (!w.redirect) words.push_back(&w);
        if (words.empty()) return Flow::Next;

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
                if (sure)
                    set_var(name, value);
                else
                    vars_[name] = std::nullopt;  // set or not, it cannot be told
            }
            return Flow::Next;
        }
        at = past_nothing(words, at);
        const Value program = value_of(*words[at]);
        if (!sure) return maybe_command(program.text.value_or(""), words, at);
        if (!program.text) {
            last_.reset();
            return Flow::Next;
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
            if (at >= words.size()) return Flow::Next;  // redirections of the shell's own
            execs = !conditional;
            at = past_nothing(words, at);
            const Value target = value_of(*words[at]);
            if (!target.text || target.arguments) {
                last_.reset();
                return execs ? Flow::Ends : Flow::Next;
            }
            name = *target.text;
        }
        if (name == "cd") {
            change_folder(words, at + 1);
            return Flow::Next;
        }
        if (name == "export" || name == "readonly" || name == "local" || name == "declare" || name == "typeset") {
            for (std::size_t i = at + 1; i < words.size(); ++i)
                if (auto s = assignment(*words[i])) set_var(s->first, s->second);
            return Flow::Next;
        }
        if (name == "unset") {
            for (std::size_t i = at + 1; i < words.size(); ++i)
                if (auto n = literal(*words[i])) vars_[*n] = std::string();
            return Flow::Next;
        }
        if (name == "read" || name == "getopts") {
            forget_named(words, at + 1);
            return Flow::Next;
        }
        if (name == "." || name == "source" || name == "eval" || name == "pushd" || name == "popd") {
            forget_everything();
            return Flow::Next;
        }
        if (name == "break" || name == "continue") {
            if (loop_depth_ == 0) return Flow::Next;
            jump_levels_ = 1;
            if (at + 1 < words.size())
                if (auto n = literal(*words[at + 1]))
                    if (auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), jump_levels_);
                        ec != std::errc() || jump_levels_ < 1)
                        jump_levels_ = 1;
            return name == "break" ? Flow::Break : Flow::Continue;
        }
        if (name == "return") return calls_ > 0 ? Flow::Return : Flow::Next;
        if (name == "exit") {
            if (conditional) return Flow::Next;
            // A failure's exit: the script ran no game.
            if (at + 1 < words.size())
                if (auto code = literal(*words[at + 1]);
                    code && code != "0" && std::all_of(code->begin(), code->end(), [](char d) { return d >= '0' && d <= '9'; }))
                    last_.reset();
            return Flow::Ends;
        }
        if (auto function = functions_.find(name); function != functions_.end()) {
            if (calls_ >= kMaxCalls) {
                last_.reset();
                return Flow::Next;
            }
            // Its words are its own arguments, which it is not followed with.
            ++calls_;
            const bool jumped = maybe_jumped_;
            const Flow flow = run_list(*function->second, !conditional);
            maybe_jumped_ = jumped;
            --calls_;
            if (flow == Flow::Ends || flow == Flow::Fails) return flow;
            return Flow::Next;
        }
        if (is_quiet(name)) return Flow::Next;
        ShellCommand cmd;
        cmd.words.push_back(name);
        for (std::size_t i = at + 1; i < words.size(); ++i) {
            if (expands_to_nothing(*words[i])) continue;
            const Value v = value_of(*words[i]);
            if (v.arguments) continue;
            cmd.words.push_back(v.text.value_or(std::string()));
        }
        cmd.folder = folder_;
        last_ = std::move(cmd);
        return execs ? Flow::Ends : Flow::Next;
    }

    // A command that may run or not: what it may change becomes unknown, and a program
    // it runs may be the last.
    Flow maybe_command(const std::string& name, const std::vector<const ShWord*>& words, std::size_t at) {
        if (name == "cd" || name == "pushd" || name == "popd") {
            folder_.reset();
        } else if (name == "export" || name == "readonly" || name == "local" || name == "declare" ||
                   name == "typeset") {
            for (std::size_t i = at + 1; i < words.size(); ++i)
                if (auto s = assignment(*words[i])) vars_[s->first] = std::nullopt;
        } else if (name == "unset" || name == "read" || name == "getopts") {
            forget_named(words, at + 1);
        } else if (name == "." || name == "source" || name == "eval") {
            forget_everything();
        } else if (name == "break" || name == "continue") {
            if (loop_depth_ > 0) maybe_jumped_ = true;
        } else if (auto function = functions_.find(name); function != functions_.end()) {
            if (calls_ >= kMaxCalls) {
                last_.reset();
                return Flow::Next;
            }
            ++calls_;
            const Flow flow = run_list(*function->second, false);
            --calls_;
            return flow == Flow::Fails ? flow : Flow::Next;
        } else if (name == "exec" && at + 1 >= words.size()) {
            // Redirections of the shell's own.
        } else if (!is_quiet(name)) {
            last_.reset();
        }
        return Flow::Next;
    }

    // The index of the program's word from `at`: variables before a program's path that
    // stand for nothing in the usual run (`exec $DEBUGGER "$LIB/game"`, the variable
    // unset or set only on some paths) are passed over.
    std::size_t past_nothing(const std::vector<const ShWord*>& words, std::size_t at) const {
        std::size_t j = at;
        while (j + 1 < words.size() && may_be_nothing(*words[j])) ++j;
        if (j == at) return at;
        const Value next = value_of(*words[j]);
        if (next.text && next.text->find('/') != std::string::npos) return j;
        return at;
    }

    // A word that is one unquoted variable, unset by the script or not known.
    bool may_be_nothing(const ShWord& w) const {
        if (w.pieces.size() != 1 || w.pieces[0].kind != PieceKind::Param || w.pieces[0].quoted ||
            !is_plain_name(w.pieces[0].text))
            return false;
        auto it = vars_.find(w.pieces[0].text);
        return it == vars_.end() || !it->second || it->second->empty();
    }

    // A word that is one unquoted variable the script never set, or set empty: no word.
    bool expands_to_nothing(const ShWord& w) const {
        if (w.pieces.size() != 1 || w.pieces[0].kind != PieceKind::Param || w.pieces[0].quoted ||
            !is_plain_name(w.pieces[0].text))
            return false;
        auto it = vars_.find(w.pieces[0].text);
        if (it == vars_.end()) return !unknown_vars_;
        return it->second && it->second->empty();
    }

    // The words a `for` loop goes over for `w`: an unquoted expansion is split at
    // blanks; none where it cannot be told (or names files by a pattern).
    std::optional<std::vector<std::string>> fields_of(const ShWord& w) const {
        if (expands_to_nothing(w)) return std::vector<std::string>{};
        bool split = false;
        for (const auto& p : w.pieces) {
            if (p.quoted) continue;
            if (p.kind != PieceKind::Text) split = true;
            else if (p.text.find_first_of("*?[") != std::string::npos) return std::nullopt;
        }
        const Value v = value_of(w);
        if (!v.text || v.arguments) return std::nullopt;
        if (!split) return std::vector<std::string>{*v.text};
        if (v.text->find_first_of("*?[") != std::string::npos) return std::nullopt;
        std::vector<std::string> out;
        std::size_t i = 0;
        const std::string& t = *v.text;
        while (i < t.size()) {
            const auto start = t.find_first_not_of(" \t\n", i);
            if (start == std::string::npos) break;
            const auto end = t.find_first_of(" \t\n", start);
            out.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
            i = end == std::string::npos ? t.size() : end;
        }
        return out;
    }

    // A case pattern as fnmatch reads it: quoted parts matched as they are.
    std::optional<std::string> pattern_of(const ShWord& w) const {
        std::string out;
        for (const auto& p : w.pieces) {
            std::optional<std::string> part;
            if (p.kind == PieceKind::Text) {
                part = p.text;
            } else {
                const Value v = value_of(ShWord{{p}, false});
                if (v.arguments) return std::nullopt;
                part = v.text;
            }
            if (!part) return std::nullopt;
            if (!p.quoted) {
                out += *part;
                continue;
            }
            for (char ch : *part) {
                if (std::string_view("*?[]\\").find(ch) != std::string_view::npos) out += '\\';
                out += ch;
            }
        }
        return out;
    }

    void forget_named(const std::vector<const ShWord*>& words, std::size_t from) {
        for (std::size_t i = from; i < words.size(); ++i)
            if (auto n = literal(*words[i]); n && is_plain_name(*n)) vars_[*n] = std::nullopt;
    }

    // What a sourced file or evaluated text does cannot be told.
    void forget_everything() {
        for (auto& [k, v] : vars_) v.reset();
        unknown_vars_ = true;
        folder_.reset();
        last_.reset();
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

    // `unset_empty`: a variable the script never set stands for the empty text (as in a
    // test of the usual run); else it cannot be told.
    Value value_of(const ShWord& w, bool unset_empty = false) const {
        if (w.pieces.size() == 1 && w.pieces[0].kind == PieceKind::Param &&
            (w.pieces[0].text == "@" || w.pieces[0].text == "*"))
            return Value{std::nullopt, true};
        std::string out;
        for (const auto& p : w.pieces) {
            work_ += p.text.size() + 1;
            if (work_ > kMaxWork) return Value{};
            std::optional<std::string> part;
            if (p.kind == PieceKind::Text) {
                part = p.text;
                // A `~` that starts a word is the home folder.
                if (&p == &w.pieces.front() && !p.quoted && (p.text == "~" || p.text.starts_with("~/"))) {
                    auto home = known_var("HOME");
                    part = home ? std::optional<std::string>(home->string() + p.text.substr(1)) : std::nullopt;
                }
            } else if (p.kind == PieceKind::Param) {
                part = parameter(p.text, unset_empty);
            } else {
                part = substitution(p.text);
            }
            if (!part || out.size() + part->size() > kMaxValue) return Value{};
            out += *part;
        }
        return Value{out, false};
    }

    std::optional<std::string> parameter(std::string_view p, bool unset_empty) const {
        std::string_view name = p;
        std::string_view op;
        if (const auto cut = p.find_first_of("%#:/^,-+=?"); cut != std::string_view::npos && cut > 0) {
            name = p.substr(0, cut);
            op = p.substr(cut);
        }
        std::optional<std::string> value;
        bool set = true;
        if (name == "0" || name == "BASH_SOURCE" || name == "BASH_SOURCE[0]") {
            value = script_.string();
        } else if (name == "PWD") {
            if (folder_) value = folder_->string();
        } else if (auto it = vars_.find(std::string(name)); it != vars_.end()) {
            value = it->second;
        } else if (is_plain_name(name) && !unknown_vars_) {
            set = false;
            if (unset_empty) value = std::string();
        }
        if (op.empty()) return value;
        // A default for a variable the script set (`${X:-…}`); the environment may set
        // one the script never did.
        if (op.starts_with(":-") || op.starts_with("-")) {
            const bool colon = op.front() == ':';
            const std::string_view fallback = op.substr(colon ? 2 : 1);
            if (!set || !value) return std::nullopt;
            if (!value->empty() || !colon) return value;
            if (fallback.find_first_of("$`\"'\\") != std::string_view::npos) return std::nullopt;
            return std::string(fallback);
        }
        if (!value) return std::nullopt;
        // Its end or start cut off by a pattern (`%/*` its folder, `##*/` its file name,
        // `%.sh`); other forms cannot be told.
        const bool from_end = op.front() == '%';
        if (!from_end && op.front() != '#') return std::nullopt;
        const bool longest = op.size() > 1 && op[1] == op[0];
        const std::string pattern(op.substr(longest ? 2 : 1));
        if (pattern.find_first_of("$`\"'\\") != std::string::npos) return std::nullopt;
        const std::string& v = *value;
        for (std::size_t n = 0; n <= v.size(); ++n) {
            work_ += v.size();
            if (work_ > kMaxWork) return std::nullopt;
            // Shortest first, or longest first.
            const std::size_t len = longest ? v.size() - n : n;
            const std::string part = from_end ? v.substr(v.size() - len) : v.substr(0, len);
            if (::fnmatch(pattern.c_str(), part.c_str(), 0) == 0)
                return from_end ? v.substr(0, v.size() - len) : v.substr(len);
        }
        return value;
    }

    // What `$(…)` gives: the folder of a path (`dirname`), its file name (`basename`,
    // a suffix taken off), a path with its links resolved (`realpath`, `readlink -f`),
    // the folder after `cd … && pwd`, this machine's system and hardware names (`uname`),
    // an echoed word.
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
            result.reset();
            if (name == "uname") {
                result = machine_names(words);
                if (!result) return std::nullopt;
                continue;
            }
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
            if (name == "cd" && args.size() <= 1) {
                folder = args.empty() ? known_var("HOME") : folder_after(folder, args[0]);
                if (!folder) return std::nullopt;
            } else if (name == "pwd" && args.empty() && folder) {
                result = folder->string();
            } else if (name == "dirname" && args.size() == 1) {
                const auto slash = args[0].rfind('/');
                if (slash == std::string::npos) return std::nullopt;
                result = slash == 0 ? std::string("/") : args[0].substr(0, slash);
            } else if (name == "basename" && (args.size() == 1 || args.size() == 2)) {
                result = base_name(args[0], args.size() == 2 ? args[1] : std::string());
            } else if ((name == "realpath" || name == "readlink") && args.size() == 1) {
                auto path = folder_after(folder, args[0]);
                if (!path || !may_look(*path)) return std::nullopt;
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

    // `basename path [suffix]`.
    static std::string base_name(std::string path, const std::string& suffix) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path == "/") return path;
        std::string name = path.substr(path.rfind('/') + 1);
        if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
            name.erase(name.size() - suffix.size());
        return name;
    }

    // `uname` with `-s` (the system's name, its default) and `-m` (the hardware's).
    static std::optional<std::string> machine_names(const std::vector<const ShWord*>& words) {
        bool system = false, hardware = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto option = literal(*words[i]);
            if (option == "-s" || option == "--kernel-name") {
                system = true;
            } else if (option == "-m" || option == "--machine") {
                hardware = true;
            } else if (option == "-sm" || option == "-ms") {
                system = hardware = true;
            } else {
                return std::nullopt;
            }
        }
        struct utsname names {};
        if (::uname(&names) != 0) return std::nullopt;
        if (!system && !hardware) system = true;
        std::string out = system ? names.sysname : "";
        if (hardware) out += (system ? " " : "") + std::string(names.machine);
        return out;
    }

    static constexpr int kMaxNesting = 8;

    // Whether a path may be looked at (the caller is told each one first).
    bool may_look(const fs::path& path) const { return !may_look_ || may_look_(path); }

    fs::path script_;
    const PathLook& may_look_;
    mutable int nesting_ = 0;
    mutable std::size_t work_ = 0;
    std::map<std::string, std::optional<std::string>> vars_;
    // A sourced file or evaluated text may have set any variable.
    bool unknown_vars_ = false;
    std::optional<fs::path> folder_;
    std::optional<ShellCommand> last_;
    std::map<std::string, const CommandList*> functions_;
    std::size_t steps_ = 0;
    int calls_ = 0;
    int running_ = 0;
    int loop_depth_ = 0;
    int jump_levels_ = 0;
    bool maybe_jumped_ = false;
    bool failed_ = false;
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
                                               const std::map<std::string, std::string>& known,
                                               const PathLook& may_look) {
    return shell_reading::Reader(script, known, may_look).read(text);
}

}  // namespace vantle::platform
