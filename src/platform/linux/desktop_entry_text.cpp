// The text of desktop entry files: their keys and the words of Exec. Apart from the
// scan of the entry folders, so that a fuzz target reads it without the file system.
#include "platform/desktop_entries.h"

#include "util/text.h"

namespace vantle::platform {

// The helpers live in a namespace of their own: the folder's files compile in batches.
namespace entry_text {

// The general escapes of a string value.
std::string unescape_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += v[i];
        }
    }
    return out;
}

// A list value: items end at unescaped semicolons (`\;` stands for one).
std::vector<std::string> list_value(std::string_view v) {
    std::vector<std::string> items;
    std::string raw;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == ';') {
            raw += ';';
            ++i;
        } else if (v[i] == ';') {
            if (!raw.empty()) items.push_back(unescape_value(raw));
            raw.clear();
        } else {
            raw += v[i];
        }
    }
    if (!raw.empty()) items.push_back(unescape_value(raw));
    return items;
}

}  // namespace entry_text

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
    DesktopEntry e;
    bool found = false, inside = false;
    bool have_type = false, have_categories = false, have_hidden = false;
    for (std::string_view line : text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view t = text::trim(line);
        if (t.empty() || t.front() == '#') continue;
        if (t.front() == '[') {
            inside = t == "[Desktop Entry]";
            found = found || inside;
            continue;
        }
        if (!inside) continue;
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(t.substr(0, eq));
        const std::string_view value = text::trim_start(t.substr(eq + 1));
        if (key == "Type" && !have_type) {
            e.type = entry_text::unescape_value(value);
            have_type = true;
        } else if (key == "Categories" && !have_categories) {
            e.categories = entry_text::list_value(value);
            have_categories = true;
        } else if (key == "Exec" && !e.exec) {
            e.exec = entry_text::unescape_value(value);
        } else if (key == "Name" && !e.name) {
            e.name = entry_text::unescape_value(value);
        } else if (key == "Path" && !e.path) {
            e.path = entry_text::unescape_value(value);
        } else if (key == "Hidden" && !have_hidden) {
            e.hidden = value == "true";
            have_hidden = true;
        }
    }
    if (!found) return std::nullopt;
    return e;
}

std::optional<std::vector<std::string>> exec_words(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false, only_codes = false;
    auto end_word = [&] {
        // A word that was nothing but field codes goes with them.
        if (in_word && !(only_codes && word.empty())) words.push_back(word);
        word.clear();
        in_word = quoted = only_codes = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
                only_codes = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                word += exec[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            end_word();
            continue;
        }
        if (!in_word) only_codes = true;
        in_word = true;
        if (c == '"') {
            quoted = true;
            only_codes = false;
        } else if (c == '%' && i + 1 < exec.size()) {
            if (exec[i + 1] == '%') {
                word += '%';
                only_codes = false;
            }
            ++i;  // a field code stands for the files or links launched with; none here
        } else {
            word += c;
            only_codes = false;
        }
    }
    if (quoted) return std::nullopt;
    end_word();
    return words;
}

}  // namespace vantle::platform
