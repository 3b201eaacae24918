/*
 * Checks how caption models and the caption engine are named, located and judged ready for use.
 * Each test builds the folder layout it needs from filler files in a temporary folder and then
 * asks the catalog functions about it. Models are judged by their file's length. A downloaded
 * engine is judged by the install.json record in its versioned folder, and a local engine by the
 * path stored in the catalog.
 */
#include "captions/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace vantle::captions {
namespace {

namespace fs = std::filesystem;

struct StoreFolder {
    fs::path dir;
    StoreFolder() {
        char tmpl[] = "/tmp/vantle-capstore-XXXXXX";
        if (::mkdtemp(tmpl)) dir = tmpl;
    }
    ~StoreFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Creates missing parent folders and replaces an existing file, so a test can call it again
    // with another size for the same path.
    void file(const fs::path& rel, std::uint64_t size = 1) const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel) << std::string(size, 'x');
    }
};

TEST(CaptionCatalog, ModelIds) {
    // Case and surrounding white space are ignored, but the rest has to be a known id: "base.en"
    // is refused below although it starts with one.
    for (const char* id : {"base", "BASE", " Small\t", "small"}) EXPECT_TRUE(normalize_caption_model(id).ok()) << id;
    EXPECT_EQ(*normalize_caption_model(" Small "), "small");
    for (const char* id : {"", "tiny", "base.en"}) {
        auto r = normalize_caption_model(id);
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), "That caption model does not exist.");
    }
    const CaptionCatalog catalog = caption_catalog();
    ASSERT_EQ(catalog.models.size(), 2u);
    EXPECT_EQ(catalog.models[0].id, "base");
    EXPECT_EQ(catalog.models[1].id, "small");
    EXPECT_EQ(catalog.engine_tag, "v1.9.2");
}

TEST(CaptionCatalog, EngineSearchBesideTheProgram) {
    StoreFolder f;
    EXPECT_FALSE(find_engine_beside(f.dir));
    f.file("binaries/whisper/vantle-whisper");
    EXPECT_EQ(find_engine_beside(f.dir), f.dir / "binaries/whisper/vantle-whisper");
    f.file("whisper/vantle-whisper");
    fs::create_directories(f.dir / "vantle-whisper");  // a folder is no program
    // The file under whisper/ now wins over the one under binaries/whisper/, which still exists,
    // so the order of the search matters. The folder named like the program is passed over.
    EXPECT_EQ(find_engine_beside(f.dir), f.dir / "whisper/vantle-whisper");

    CaptionCatalog local;
    local.engine = LocalEngine{f.dir / "whisper/vantle-whisper"};
    EXPECT_EQ(caption_engine_program(f.dir, local), f.dir / "whisper/vantle-whisper");
    EXPECT_EQ(captions_not_ready_message(local), "Captions need a one-time download first.");
    // An engine entry without a path has nothing to download, so the message differs from the
    // one-time download text.
    local.engine = LocalEngine{};
    EXPECT_FALSE(caption_engine_program(f.dir, local));
    EXPECT_EQ(captions_not_ready_message(local), "This copy of Vantle has no caption engine.");
}

TEST(CaptionCatalog, ModelInstalledByPinnedLength) {
    StoreFolder f;
    const std::string sha(64, 'a');
    std::vector<CaptionModel> models = {{"base", {"https://huggingface.co/b", sha, 10}},
                                        {"small", {"https://huggingface.co/s", "", 10}}};
    EXPECT_EQ(caption_model_path(f.dir, "base"), f.dir / "models" / "ggml-base.bin");
    EXPECT_FALSE(caption_model_installed(f.dir, models, "base"));
    // One byte less and one byte more than the pinned 10 are both refused: the length has to match
    // exactly, so a partly written file does not count as installed.
    for (std::uint64_t size : {9u, 11u}) {
        f.file("models/ggml-base.bin", size);
        EXPECT_FALSE(caption_model_installed(f.dir, models, "base")) << size;
    }
    f.file("models/ggml-base.bin", 10);
    EXPECT_TRUE(caption_model_installed(f.dir, models, "base"));
    f.file("models/ggml-small.bin", 10);
    EXPECT_FALSE(caption_model_installed(f.dir, models, "small"));  // unpinned
    EXPECT_FALSE(caption_model_installed(f.dir, models, "tiny"));
    fs::remove(f.dir / "models/ggml-base.bin");
    // A folder under the model's file name does not count as an installed model.
    fs::create_directories(f.dir / "models/ggml-base.bin");
    EXPECT_FALSE(caption_model_installed(f.dir, models, "base"));
}

TEST(CaptionCatalog, ArchiveEngineNeedsItsRecord) {
    StoreFolder f;
    const std::string sha(64, 'b');
    CaptionCatalog catalog;
    catalog.engine = ArchiveEngine{{"https://github.com/e.zip", sha, 100}};
    EXPECT_FALSE(caption_engine_program(f.dir, catalog));
    EXPECT_EQ(captions_not_ready_message(catalog), "Captions need a one-time download first.");
    f.file("engine-v1.9.2/whisper-cli.exe");
    f.file("engine-v1.9.2/ggml.dll");
    EXPECT_FALSE(caption_engine_program(f.dir, catalog));  // no install.json
    auto record = [&](const std::string& text) { std::ofstream(f.dir / "engine-v1.9.2/install.json") << text; };
    // The hash is compared without regard to case: the record has capital letters, the catalog
    // small ones. The count of 2 covers the program and the library.
    record(R"({"version":"v1.9.2","sha256":")" + std::string(64, 'B') + R"(","files":2})");
    EXPECT_EQ(caption_engine_program(f.dir, catalog), engine_program_in_folder(f.dir, "v1.9.2"));
    // One more file than the folder holds makes the engine incomplete. Since 3 is refused although
    // install.json is the third file there, the record does not count itself.
    record(R"({"sha256":")" + sha + R"(","files":3})");
    EXPECT_FALSE(caption_engine_program(f.dir, catalog));
    // A count that is not a number is ignored and does not make the record invalid, so the
    // matching hash is enough.
    record(R"({"sha256":")" + sha + R"(","files":"many"})");
    EXPECT_TRUE(caption_engine_program(f.dir, catalog));
    // A record with another hash belongs to a different archive and is refused, although the
    // engine files are all still there.
    record(R"({"sha256":")" + std::string(64, 'c') + R"("})");
    EXPECT_FALSE(caption_engine_program(f.dir, catalog));
    EXPECT_TRUE(engine_folder_complete(f.dir, "v1.9.2", 2));
    // The version is part of the folder name, so files installed for v1.9.2 do not stand in for
    // another version.
    EXPECT_FALSE(engine_folder_complete(f.dir, "v1.9.3", 1));
}

}  // namespace
}  // namespace vantle::captions
