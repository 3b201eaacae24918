/*
 * Tests the steps around installing the caption engine and its models: unpacking the engine
 * archive, clearing what earlier runs left, and deciding whether a download may start. Archives
 * are built on the spot with libzip, so each can hold exactly one bad entry. Every test works in
 * its own temporary folder, and nothing is downloaded.
 */
#include "captions/install.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>

namespace vantle::captions {
namespace {

namespace fs = std::filesystem;

struct InstallFolder {
    fs::path dir;
    InstallFolder() {
        char tmpl[] = "/tmp/vantle-capinst-XXXXXX";
        // On failure dir stays empty, and the relative paths built from it would then point into
        // the working directory.
        if (::mkdtemp(tmpl)) dir = tmpl;
    }
    ~InstallFolder() {
        // Errors are swallowed here because a destructor must not throw.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

struct ZipEntry {
    std::string name;
    std::string body;
    // Stores the entry as a symbolic link; ignored for folder entries.
    bool symlink = false;
};

// A ZIP file with these entries, made with libzip.
void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_NE(z, nullptr);
    for (const auto& e : entries) {
        // A name ending in a slash is added as a folder, and its body is not used.
        if (e.name.ends_with("/")) {
            ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
            continue;
        }
        // libzip neither copies nor frees this buffer (last argument 0) and reads it only in
        // zip_close, so it has to outlive that call.
        auto* copy = new std::string(e.body);  // freed with the archive below
        zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
        const zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
        ASSERT_GE(index, 0) << e.name;
        // The upper 16 bits of the attributes hold the Unix file mode, here that of a symbolic
        // link.
        if (e.symlink)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(0120777) << 16);
        // Closing writes the entry and makes z invalid. The archive is then opened again without
        // ZIP_TRUNCATE, which would drop the entries already written.
        ASSERT_EQ(zip_close(z), 0);
        z = zip_open(path.c_str(), 0, &err);
        ASSERT_NE(z, nullptr);
        delete copy;
    }
    ASSERT_EQ(zip_close(z), 0);
}

TEST(EngineArchive, SafetyTable) {
    struct Case {
        std::vector<ZipEntry> entries;
        std::string error;
    };
    // A valid engine goes with each bad entry, so the refusal can only come from that entry. The
    // last case leaves it out on purpose.
    const ZipEntry engine{"whisper-cli.exe", "MZ"};
    // Backslashes separate folders just as slashes do, which makes the ninth-level name too deep.
    // Device names count in any folder, in any case and with an extension. WHISPER-CLI.EXE in bin
    // clashes with whisper-cli.exe because files are unpacked into one folder and names are
    // compared without regard to case.
    const std::vector<Case> cases = {
        {{{"link.dll", "x", true}, engine}, "The caption engine archive is not safe (link)."},
        {{{"a\x01.dll", "x"}, engine}, "The caption engine archive is not safe (control character in a name)."},
        {{{"/abs.dll", "x"}, engine}, "The caption engine archive is not safe (absolute path)."},
        {{{"a/../b.dll", "x"}, engine}, "The caption engine archive is not safe (parent directory)."},
        {{{"c:x.dll", "x"}, engine}, "The caption engine archive is not safe (drive or stream name)."},
        {{{"a\\b\\c\\d\\e\\f\\g\\h\\i.dll", "x"}, engine}, "The caption engine archive is not safe (path too deep)."},
        {{{"a?.dll", "x"}, engine}, "The caption engine archive is not safe (reserved character)."},
        {{{" a.dll", "x"}, engine}, "The caption engine archive is not safe (odd file name)."},
        {{{"bin/CON.dll", "x"}, engine}, "The caption engine archive is not safe (device name)."},
        {{{"com1.dll", "x"}, engine}, "The caption engine archive is not safe (device name)."},
        {{{"bin/WHISPER-CLI.EXE", "a"}, engine}, "The caption engine archive is not safe (duplicate name)."},
        {{{"readme.txt", "x"}}, "The caption engine archive does not contain the engine."},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no output of one can affect the next.
        InstallFolder f;
        make_zip(f.dir / "e.zip", c.entries);
        auto r = unpack_engine_archive(f.dir / "e.zip", f.dir / "out");
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(EngineArchive, WritesOnlyTheEngineAndItsLibrariesFlat) {
    InstallFolder f;
    // One entry uses a backslash and must still end up as plain ggml.dll. The text file is
    // harmless, so it is skipped without an error.
    make_zip(f.dir / "e.zip", {{"Release/", ""},
                               {"Release/whisper-cli.exe", "MZ-engine"},
                               {"Release\\ggml.dll", "lib"},
                               {"Release/readme.txt", "skip"}});
    auto r = unpack_engine_archive(f.dir / "e.zip", f.dir / "out");
    ASSERT_TRUE(r.ok()) << r.error();
    // Names come without their folders and in archive order.
    EXPECT_EQ(*r, (std::vector<std::string>{"whisper-cli.exe", "ggml.dll"}));
    EXPECT_TRUE(fs::is_regular_file(f.dir / "out" / "whisper-cli.exe"));
    EXPECT_TRUE(fs::is_regular_file(f.dir / "out" / "ggml.dll"));
    EXPECT_FALSE(fs::exists(f.dir / "out" / "readme.txt"));

    std::ofstream(f.dir / "bad.zip") << "not a zip";
    auto bad = unpack_engine_archive(f.dir / "bad.zip", f.dir / "out2");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "The caption engine archive could not be read.");
}

TEST(CaptionInstall, LeftoversOfEarlierRunsAreCleaned) {
    InstallFolder f;
    // Creates the parent folders first, because a stream does not create them and would fail
    // silently.
    auto touch = [&](const fs::path& rel) {
        fs::create_directories((f.dir / rel).parent_path());
        std::ofstream(f.dir / rel) << "x";
    };
    touch("models/ggml-small.bin.part");
    touch("models/ggml-base.bin");
    touch("engine-v1.9.2.partdir/a.dll");
    // Goes because its process number is not that of the test, which therefore must not run as
    // process 1.
    touch("work-1-5/audio.wav");
    // A work folder of the running process may be in use and has to stay.
    const std::string own = "work-" + std::to_string(::getpid()) + "-7";
    touch(own + "/audio.wav");
    // This name and the next do not fit "work-", number, dash, number: one lacks the second
    // number, the other has a letter in the first. Such folders are left alone.
    touch("work-12/kept");
    touch("work-x1-2/kept");
    clean_caption_leftovers(f.dir);
    EXPECT_FALSE(fs::exists(f.dir / "models/ggml-small.bin.part"));
    EXPECT_TRUE(fs::exists(f.dir / "models/ggml-base.bin"));
    EXPECT_FALSE(fs::exists(f.dir / "engine-v1.9.2.partdir"));
    EXPECT_FALSE(fs::exists(f.dir / "work-1-5"));
    EXPECT_TRUE(fs::exists(f.dir / own));
    EXPECT_TRUE(fs::exists(f.dir / "work-12"));
    EXPECT_TRUE(fs::exists(f.dir / "work-x1-2"));
}

TEST(CaptionInstall, CheckRefusesUnpinnedDownloads) {
    InstallFolder f;
    std::ofstream(f.dir / "vantle-whisper") << "x";
    CaptionCatalog catalog;
    catalog.engine = LocalEngine{f.dir / "vantle-whisper"};
    // The address and the string after it are empty; the number alone is not enough to allow a
    // download.
    CaptionModel unpinned{"base", {"", "", 147951465}};
    auto r = caption_install_check(catalog, unpinned);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This build cannot download captions yet.");
    CaptionModel pinned{"base", {"https://huggingface.co/b", std::string(64, 'a'), 1}};
    EXPECT_TRUE(caption_install_check(catalog, pinned).ok());
    // The model stays pinned from here on, so the engine alone decides: one with an empty path is
    // missing, and an archive engine with nothing filled in is refused like an unpinned model.
    catalog.engine = LocalEngine{};
    EXPECT_EQ(caption_install_check(catalog, pinned).error(), "This copy of Vantle has no caption engine.");
    catalog.engine = ArchiveEngine{};
    EXPECT_EQ(caption_install_check(catalog, pinned).error(), "This build cannot download captions yet.");
}

}  // namespace
}  // namespace vantle::captions
