// The DRM GPU clients read from fixture /proc and /dev/dri trees: the fdinfo texts of
// the common drivers, sampled twice a second apart.
#include "platform/linux/drm_gpu.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;

struct DrmTree {
    fs::path root;
    DrmTree() {
        std::string tmpl = (fs::temp_directory_path() / "vantle-drm-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root = tmpl;
        fs::create_directories(root / "proc");
        fs::create_directories(root / "dri");
    }
    ~DrmTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    DrmTree(const DrmTree&) = delete;
    DrmTree& operator=(const DrmTree&) = delete;

    void add_render_node() { std::ofstream(root / "dri" / "renderD128") << ""; }
    // Process `pid` named `name` holds file descriptor `fd` leading to `target`, whose
    // fdinfo text is `info`.
    void open_file(int pid, const std::string& name, int fd, const std::string& target, const std::string& info) {
        const fs::path p = root / "proc" / std::to_string(pid);
        fs::create_directories(p / "fd");
        fs::create_directories(p / "fdinfo");
        std::error_code ec;
        fs::create_symlink("/usr/games/" + name, p / "exe", ec);
        fs::remove(p / "fd" / std::to_string(fd), ec);
        fs::create_symlink(target, p / "fd" / std::to_string(fd));
        std::ofstream(p / "fdinfo" / std::to_string(fd)) << info;
    }
};

// The accumulated GPU time of each client entry, by its creator text.
std::map<std::string, std::uint64_t> gpu_times(const GpuRegistry& gpu) {
    std::map<std::string, std::uint64_t> out;
    const auto services = gpu.matching_services(kAcceleratorClass);
    if (!services || services->size() != 1) return out;
    const auto entries = gpu.child_entries(services->front().handle);
    if (!entries) return out;
    for (const auto& e : *entries) {
        const auto& usage = e.properties.at(kAppUsage);
        out[e.properties.at(kUserClientCreator).get<std::string>()] =
            usage.at(0).at(kAccumulatedGpuTime).get<std::uint64_t>();
    }
    return out;
}

// The fdinfo texts of one client as its driver prints them, at two moments a second
// apart, and the GPU time the reader must give at each.
struct DriverCase {
    const char* driver;
    std::string first, second;
    std::optional<std::uint64_t> first_ns, second_ns;  // none: not a client the reader lists
};

const std::vector<DriverCase>& driver_cases() {
    static const std::vector<DriverCase> cases = {
        {"amdgpu",
         "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1125\ndrm-driver:\tamdgpu\ndrm-client-id:\t41\n"
         "drm-pdev:\t0000:0b:00.0\npasid:\t32790\ndrm-memory-vram:\t110592 KiB\ndrm-memory-gtt: \t6144 KiB\n"
         "drm-memory-cpu: \t0 KiB\ndrm-engine-gfx:\t1500000000 ns\ndrm-engine-compute:\t20000000 ns\n"
         "drm-engine-dec:\t0 ns\ndrm-engine-enc:\t0 ns\n",
         "pos:\t0\nflags:\t02100002\nmnt_id:\t26\nino:\t1125\ndrm-driver:\tamdgpu\ndrm-client-id:\t41\n"
         "drm-pdev:\t0000:0b:00.0\npasid:\t32790\ndrm-memory-vram:\t110592 KiB\ndrm-memory-gtt: \t6144 KiB\n"
         "drm-memory-cpu: \t0 KiB\ndrm-engine-gfx:\t1900000000 ns\ndrm-engine-compute:\t30000000 ns\n"
         "drm-engine-dec:\t0 ns\ndrm-engine-enc:\t0 ns\n",
         1'520'000'000, 1'930'000'000},
        // Engine groups give their capacity (a count, not a time).
        {"i915",
         "pos:\t0\nflags:\t02100002\nmnt_id:\t27\nino:\t1174\ndrm-driver:\ti915\ndrm-client-id:\t8\n"
         "drm-pdev:\t0000:00:02.0\ndrm-total-system0:\t2048 KiB\ndrm-resident-system0:\t2048 KiB\n"
         "drm-engine-render:\t700000000 ns\ndrm-engine-copy:\t1000000 ns\ndrm-engine-video:\t0 ns\n"
         "drm-engine-capacity-video:\t2\ndrm-engine-video-enhance:\t0 ns\n",
         "pos:\t0\nflags:\t02100002\nmnt_id:\t27\nino:\t1174\ndrm-driver:\ti915\ndrm-client-id:\t8\n"
         "drm-pdev:\t0000:00:02.0\ndrm-total-system0:\t2048 KiB\ndrm-resident-system0:\t2048 KiB\n"
         "drm-engine-render:\t1200000000 ns\ndrm-engine-copy:\t1000000 ns\ndrm-engine-video:\t0 ns\n"
         "drm-engine-capacity-video:\t2\ndrm-engine-video-enhance:\t0 ns\n",
         701'000'000, 1'201'000'000},
        // Busy cycles of each engine class against the GPU's total cycles: no time until
        // a second sample, then the busy share of the time between them (rcs half of the
        // second, bcs a tenth).
        {"xe",
         "pos:\t0\nflags:\t02100002\nmnt_id:\t27\nino:\t1233\ndrm-driver:\txe\ndrm-client-id:\t19\n"
         "drm-pdev:\t0000:03:00.0\ndrm-total-vram0:\t81920 KiB\ndrm-resident-vram0:\t81920 KiB\n"
         "drm-cycles-rcs:\t28257900\ndrm-total-cycles-rcs:\t7655183225\n"
         "drm-cycles-bcs:\t0\ndrm-total-cycles-bcs:\t7655183225\n"
         "drm-cycles-vcs:\t0\ndrm-total-cycles-vcs:\t7655183225\ndrm-engine-capacity-vcs:\t2\n"
         "drm-cycles-ccs:\t0\ndrm-total-cycles-ccs:\t7655183225\ndrm-engine-capacity-ccs:\t4\n",
         "pos:\t0\nflags:\t02100002\nmnt_id:\t27\nino:\t1233\ndrm-driver:\txe\ndrm-client-id:\t19\n"
         "drm-pdev:\t0000:03:00.0\ndrm-total-vram0:\t81920 KiB\ndrm-resident-vram0:\t81920 KiB\n"
         "drm-cycles-rcs:\t37857900\ndrm-total-cycles-rcs:\t7674383225\n"
         "drm-cycles-bcs:\t1920000\ndrm-total-cycles-bcs:\t7674383225\n"
         "drm-cycles-vcs:\t0\ndrm-total-cycles-vcs:\t7674383225\ndrm-engine-capacity-vcs:\t2\n"
         "drm-cycles-ccs:\t0\ndrm-total-cycles-ccs:\t7674383225\ndrm-engine-capacity-ccs:\t4\n",
         0, 600'000'000},
        // Nanoseconds and cycles of the same engine: the time counts once.
        {"msm",
         "drm-driver:\tmsm\ndrm-client-id:\t3\ndrm-engine-gpu:\t2000000000 ns\ndrm-cycles-gpu:\t1400000000\n"
         "drm-maxfreq-gpu:\t710000000 Hz\n",
         "drm-driver:\tmsm\ndrm-client-id:\t3\ndrm-engine-gpu:\t2250000000 ns\ndrm-cycles-gpu:\t1577500000\n"
         "drm-maxfreq-gpu:\t710000000 Hz\n",
         2'000'000'000, 2'250'000'000},
        // A driver that prints its memory only has no engine time to give.
        {"nouveau",
         "pos:\t0\nflags:\t02100002\ndrm-driver:\tnouveau\ndrm-client-id:\t5\ndrm-pdev:\t0000:01:00.0\n"
         "drm-memory-vram:\t4096 KiB\n",
         "pos:\t0\nflags:\t02100002\ndrm-driver:\tnouveau\ndrm-client-id:\t5\ndrm-pdev:\t0000:01:00.0\n"
         "drm-memory-vram:\t8192 KiB\n",
         std::nullopt, std::nullopt},
    };
    return cases;
}

TEST(DrmGpu, ReadsEachDriversEngineTimeTwoSamplesApart) {
    DrmTree tree;
    tree.add_render_node();
    auto clock = std::make_shared<ManualClock>();
    const auto gpu = drm_gpu_registry(DrmSources{tree.root / "proc", tree.root / "dri", clock});
    const auto& cases = driver_cases();
    auto creator = [&cases](std::size_t i) { return fmt::format("pid {}, {}", 100 + i, cases[i].driver); };

    for (std::size_t i = 0; i < cases.size(); ++i)
        tree.open_file(static_cast<int>(100 + i), cases[i].driver, 5, "/dev/dri/renderD128", cases[i].first);
    auto first = gpu_times(*gpu);
    clock->advance(std::chrono::seconds(1));
    for (std::size_t i = 0; i < cases.size(); ++i)
        tree.open_file(static_cast<int>(100 + i), cases[i].driver, 5, "/dev/dri/renderD128", cases[i].second);
    auto second = gpu_times(*gpu);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].driver);
        EXPECT_EQ(first.count(creator(i)) ? std::optional(first[creator(i)]) : std::nullopt, cases[i].first_ns);
        EXPECT_EQ(second.count(creator(i)) ? std::optional(second[creator(i)]) : std::nullopt, cases[i].second_ns);
    }
}

TEST(DrmGpu, CountsAClientOnceAndOnlyDrmFiles) {
    DrmTree tree;
    tree.add_render_node();
    const auto gpu = drm_gpu_registry(DrmSources{tree.root / "proc", tree.root / "dri", nullptr});
    const std::string client = "drm-driver:\tamdgpu\ndrm-client-id:\t7\ndrm-pdev:\t0000:0b:00.0\n"
                               "drm-engine-gfx:\t5000 ns\n";
    // The same client on two descriptors of one process (a duplicated descriptor), and
    // a file elsewhere whose text looks like a client.
    tree.open_file(200, "game", 4, "/dev/dri/renderD128", client);
    tree.open_file(200, "game", 9, "/dev/dri/renderD128", client);
    tree.open_file(200, "game", 11, "/tmp/not-a-gpu", "drm-client-id:\t99\ndrm-engine-gfx:\t7 ns\n");
    EXPECT_EQ(gpu_times(*gpu), (std::map<std::string, std::uint64_t>{{"pid 200, game", 5000}}));
}

TEST(DrmGpu, AMachineWithoutARenderNodeHasNoAccelerator) {
    DrmTree tree;
    const auto gpu = drm_gpu_registry(DrmSources{tree.root / "proc", tree.root / "dri", nullptr});
    const auto services = gpu->matching_services(kAcceleratorClass);
    ASSERT_TRUE(services);
    EXPECT_TRUE(services->empty());
    tree.add_render_node();
    EXPECT_EQ(gpu->matching_services(kAcceleratorClass)->size(), 1u);
    EXPECT_TRUE(gpu->matching_services("IOFramebuffer")->empty());
}

}  // namespace
}  // namespace vantle::platform
