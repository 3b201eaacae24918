/*
 * Tests the caption words of a clip and the JSON file that keeps them beside it. Words are
 * trimmed, rounded and checked on their own, then a document is written and read back. The writer
 * has one compact form, while the reader takes several, so the file tests overwrite the captions
 * file by hand to feed it other text. Those tests share a temporary folder type that cleans up
 * after itself; the last two work on JSON values alone.
 */
#include "captions/document.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vantle::captions {
namespace {

namespace fs = std::filesystem;

// A temporary folder that lives as long as the object, so it is removed even when an ASSERT leaves
// the test early.
struct DocFolder {
    fs::path dir;
    DocFolder() {
        char tmpl[] = "/tmp/vantle-capdoc-XXXXXX";
        // mkdtemp writes the final name into the array, which therefore cannot be a string
        // constant. If it fails, dir stays empty.
        if (::mkdtemp(tmpl)) dir = tmpl;
    }
    ~DocFolder() {
        // With an error code, a failed removal is ignored; an exception leaving a destructor would
        // end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CaptionWords, ValidationRules) {
    struct Case {
        Word word;
        std::string error;  // empty: accepted
    };
    const std::string forty(40, 'a');
    // The length is measured after trimming: 40 characters with blanks around them pass, 41 do
    // not. A word may end where it starts, but not before, and times beyond 86400 s are refused.
    // NaN needs its own case because every ordering comparison with it is false, so a plain range
    // check can miss it.
    const std::vector<Case> cases = {
        {{" hi ", 1.23456, 2}, ""},
        {{forty, 0, 1}, ""},
        {{"  " + forty + "\t", 0, 1}, ""},
        {{forty + "b", 0, 1}, "A caption word can be at most 40 characters."},
        {{"   ", 0, 1}, "A caption word cannot be empty."},
        {{"a\tb", 0, 1}, "A caption word cannot contain control characters."},
        {{"a\u0085b", 0, 1}, "A caption word cannot contain control characters."},
        {{"x", 3, 2}, "A caption word has an invalid time."},
        {{"x", 2, 2}, ""},
        {{"x", -0.5, 1}, "A caption word has an invalid time."},
        {{"x", 0, 86400.5}, "A caption word has an invalid time."},
        {{"x", 0, std::nan("")}, "A caption word has an invalid time."},
        {{"x", std::numeric_limits<double>::infinity(), 1}, "A caption word has an invalid time."},
    };
    for (const auto& c : cases) {
        auto r = validate_caption_words({c.word});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.word.w << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.word.w;
            EXPECT_EQ(r.error(), c.error) << c.word.w;
        }
    }
    // An accepted word comes back changed: the blanks are gone and 1.23456 s, or 1234.56 ms,
    // becomes 1.235.
    auto hi = validate_caption_words({{" hi ", 1.23456, 2}});
    ASSERT_TRUE(hi.ok());
    EXPECT_EQ((*hi)[0], (Word{"hi", 1.235, 2.0}));
    // 0.0005 s is half a millisecond; rounding halves to even would give 0 instead.
    EXPECT_EQ(round_to_millis(0.0005), 0.001);  // halves away from zero

    // 5000 words is the last accepted count; the one added below tips it over.
    std::vector<Word> many(5000, Word{"w", 0, 1});
    EXPECT_TRUE(validate_caption_words(many).ok());
    many.push_back(Word{"w", 0, 1});
    auto too_many = validate_caption_words(many);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), "A clip can have at most 5000 caption words.");
}

TEST(CaptionsFile, WritesCompactInOrderAndReadsBothForms) {
    DocFolder f;
    const fs::path clip = f.dir / "Ace.mp4";
    CaptionsDoc doc{1, "en", "base", {{"hi", 0.5, 1.0}, {"there", 1.25, 2.345}}};
    ASSERT_TRUE(write_captions_doc(clip, doc).ok());
    // The comparison is byte for byte, so it also fixes the order of the members and that 1.0
    // keeps its fraction.
    EXPECT_EQ(read_all(f.dir / "Ace.captions.json"),
              R"({"v":1,"language":"en","model":"base","words":[{"s":0.5,"e":1.0,"w":"hi"},{"s":1.25,"e":2.345,"w":"there"}]})");
    // Nothing else may be in the folder, so writing must not leave a temporary file behind.
    for (const auto& p : fs::directory_iterator(f.dir))
        EXPECT_TRUE(p.path().filename() == "Ace.captions.json") << p.path();
    auto back = read_captions_doc(clip);
    // Two questions in one: whether reading worked, and whether there was a file at all.
    ASSERT_TRUE(back.ok() && *back);
    EXPECT_EQ((*back)->words, doc.words);

    // Line breaks, extra members, the array forms and integers are read too.
    std::ofstream(f.dir / "Ace.captions.json") << "{\n \"extra\": [1],\n \"v\": 1, \"language\": \"und\",\n"
                                                  " \"model\": \"edited\", \"words\": [[0, 1, \"ok\"]]\n}\n";
    // A word in array form is start, end, text, so [0, 1, "ok"] equals {"ok", 0, 1}. An unknown
    // member is ignored at the top level, but not inside a word, as the next test shows.
    auto loose = read_captions_doc(clip);
    ASSERT_TRUE(loose.ok() && *loose) << (loose.ok() ? "" : loose.error());
    EXPECT_EQ((*loose)->words, (std::vector<Word>{{"ok", 0, 1}}));
    // The whole document may be an array as well, with its values in the order version, language,
    // model, words.
    std::ofstream(f.dir / "Ace.captions.json") << R"([1,"en","small",[{"s":0,"e":1,"w":"a"}]])";
    ASSERT_TRUE(read_captions_doc(clip).ok());
}

TEST(CaptionsFile, MissingBrokenAndNewerFiles) {
    DocFolder f;
    const fs::path clip = f.dir / "B.mp4";
    // A clip without captions is no error: the result is ok and holds nothing.
    auto none = read_captions_doc(clip);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    // The first text is sound except for its version, which gets its own message. The others lack
    // the words, have an unknown member in a word, have text after the end, or are not JSON; they
    // all share one message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"v":2,"language":"en","model":"base","words":[]})",
         "The captions file is from a newer version of Vantle."},
        {R"({"v":1,"language":"en","model":"base"})", "The captions file could not be read."},
        {R"({"v":1,"language":"en","model":"base","words":[{"s":0,"e":1,"w":"a","x":1}]})",
         "The captions file could not be read."},
        {R"({"v":1,"language":"en","model":"base","words":[]} x)", "The captions file could not be read."},
        {"not json", "The captions file could not be read."},
    };
    for (const auto& [text, error] : cases) {
        std::ofstream(f.dir / "B.captions.json", std::ios::trunc) << text;
        auto r = read_captions_doc(clip);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

TEST(CaptionsFile, ReplyForms) {
    // NaN has no form in JSON and must come out as null. The members of a word are in alphabetical
    // order here, unlike in the file, and only the full reply carries the version.
    CaptionsDoc doc{1, "en", "base", {{"a", 0.5, std::nan("")}}};
    EXPECT_EQ(json::dump(captions_doc_reply(doc)),
              R"({"language":"en","model":"base","words":[{"e":null,"s":0.5,"w":"a"}]})");
    EXPECT_EQ(captions_doc_full_reply(doc).at("v"), 1);
}

TEST(CaptionWords, ReadingTheUiShape) {
    // Object and array forms may be mixed within one list.
    auto good = json::from_value<std::vector<Word>>(json::Json::parse(R"([{"w":"a","s":0,"e":1},[0.5,1.0,"ok"]])"),
                                                    &read_words);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->size(), 2u);
    // In turn: an array without text, an unknown member, no end time, a number as text, no list at
    // all, and a single word outside a list.
    for (const char* bad : {R"([[0.5,1.0]])", R"([{"w":"a","s":0,"e":1,"x":2}])", R"([{"w":"a","s":0}])",
                            R"([{"w":1,"s":0,"e":1}])", "null", R"({"w":"a"})"}) {
        EXPECT_FALSE(json::from_value<std::vector<Word>>(json::Json::parse(bad), &read_words).ok()) << bad;
    }
}

}  // namespace
}  // namespace vantle::captions
