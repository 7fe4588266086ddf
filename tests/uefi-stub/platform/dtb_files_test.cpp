// Files named by "dtb=" in the raw load options, read from the mock's boot volume.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/mock-firmware/services_test_support.h"
#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/platform/dtb_files.h"

namespace {

using mock::Bytes;

// Fills both result slots before a load, so a failed call that writes nothing can be told from a
// success that stores 0 and 0.
constexpr uint32_t kUntouched = 0xdeadbeef;
// Highest 32-bit address. Passed as both the soft and the hard limit, it leaves the loader a
// single attempt, made against the hard limit.
constexpr uint32_t kNoLimit = 0xffffffff;

// Makes GetInfo report chosen FileSizes (one per call, in order), for sizes that no in-memory
// file can have. Patches the mock's protocol tables, which live in firmware memory.
struct reported_file_sizes {
    // Static because the shims are plain function pointers with no context argument. The front
    // entry is used up by each successful GetInfo; once the list is empty, the real FileSize
    // passes through.
    static inline std::vector<uint64_t> sizes;
    // The original entry points, saved at the moment each one is replaced, so that the shims can
    // forward to them.
    static inline EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME open_volume;
    static inline EFI_FILE_OPEN open;
    static inline EFI_FILE_GET_INFO get_info;
    static inline EFI_FILE_READ read;
    static inline UINTN first_read_overstated_by = 0;  // bytes the first Read adds to its count

    // Needs the file system to exist already, and must run only once for it: a second call would
    // save shim_open_volume as the original, and the shim would then call itself without end.
    static void install(mock::FileSystem &fs, std::vector<uint64_t> file_sizes,
                        UINTN overstated_by = 0)
    {
        sizes = std::move(file_sizes);
        first_read_overstated_by = overstated_by;
        open_volume = fs.protocol->OpenVolume;
        // Only OpenVolume can be patched up front. The root and file handles do not exist yet, so
        // each shim hooks the next level when a handle is handed out.
        fs.protocol->OpenVolume = shim_open_volume;
    }
    static EFI_STATUS EFIAPI shim_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                              EFI_FILE_PROTOCOL **root)
    {
        EFI_STATUS s = open_volume(This, root);
        if (s == EFI_SUCCESS) {
            // Relies on a newly opened handle carrying its own unpatched pointers. A handle that
            // already held the shim would make the saved pointer refer to the shim itself.
            open = (*root)->Open;
            (*root)->Open = shim_open;
        }
        return s;
    }
    static EFI_STATUS EFIAPI shim_open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **file,
                                       const CHAR16 *name, UINT64 mode, UINT64 attributes)
    {
        EFI_STATUS s = open(This, file, name, mode, attributes);
        if (s == EFI_SUCCESS) {
            // Overwritten on each Open, so the saved pointers come from the file opened last. That
            // is enough while the file handles share the same underlying functions.
            get_info = (*file)->GetInfo;
            (*file)->GetInfo = shim_get_info;
            read = (*file)->Read;
            (*file)->Read = shim_read;
        }
        return s;
    }
    static EFI_STATUS EFIAPI shim_read(EFI_FILE_PROTOCOL *This, UINTN *buffer_size, void *buffer)
    {
        EFI_STATUS s = read(This, buffer_size, buffer);
        // On return buffer_size holds the delivered count, so adding to it changes only the claim,
        // not the data. With 4096 bytes asked for, 100 delivered and 0x1000 added, the caller is
        // told 4196.
        if (s == EFI_SUCCESS) {
            *buffer_size += first_read_overstated_by;
            // Cleared after one use, so that later Reads report their true counts.
            first_read_overstated_by = 0;
        }
        return s;
    }
    static EFI_STATUS EFIAPI shim_get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type,
                                           UINTN *buffer_size, void *buffer)
    {
        EFI_STATUS s = get_info(This, type, buffer_size, buffer);
        // A GetInfo call that fails, for instance because its buffer is too small, does not use up
        // an entry, so the list stays in step with the files.
        if (s == EFI_SUCCESS && !sizes.empty()) {
            // Only the reported size changes. The file keeps its real content, so a row can
            // announce almost 4 GiB without holding it.
            static_cast<EFI_FILE_INFO *>(buffer)->FileSize = sizes.front();
            sizes.erase(sizes.begin());
        }
        return s;
    }
};

// Runs the loader against the mock firmware and keeps its two result slots. Tests add files
// through volume(), call load() and then check the slots, the call log and, through
// expect_clean(), what is still held.
class DtbFilesTest : public StubTest {
public:
    using StubTest::fw;  // the failure rows set the firmware up

    // Creates the file system on the loaded image's device at first use and returns the same one
    // afterwards. A test that never calls it runs with a device that has no file system, which one
    // failure row depends on.
    mock::FileSystem &volume()
    {
        if (fs_ == nullptr)
            fs_ = &fw.add_file_system(fw.loaded_image()->DeviceHandle);
        return *fs_;
    }

    // Does not reset the slots, so a test that loads more than once has to put kUntouched back
    // itself before each call.
    EFI_STATUS load(const std::u16string &options, uint32_t soft = kNoLimit,
                    uint32_t hard = kNoLimit, bool without_nul = false)
    {
        fw.set_load_options(options, without_nul);
        return load_option_named_files(fw.loaded_image(), u"dtb=", 8, soft, hard, &address_,
                                       &size_);
    }

    // Reads straight from the returned address. Valid only after a successful load and before the
    // pages are freed; with kUntouched in the slots it would read stray memory.
    Bytes loaded() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(uintptr_t{address_});
        return Bytes(p, p + size_);
    }

    // Nothing open, nothing misused; and with held_pages, that many pages still allocated.
    void expect_clean(uint64_t held_pages)
    {
        // Pages are the one resource a successful load may leave behind, because the buffer passes
        // to the caller. Pool memory must be gone in either case.
        EXPECT_EQ(fw.live_page_count(), held_pages);
        // Tests without a volume leave fs_ null, and they still need the memory and misuse checks.
        if (fs_ != nullptr) {
            EXPECT_EQ(fs_->open_files, 0);
        }
        EXPECT_TRUE(fw.live_pool().empty());
        EXPECT_TRUE(fw.misuse().empty());
    }

    mock::FileSystem *fs_ = nullptr;
    uint32_t address_ = kUntouched;
    uint32_t size_ = kUntouched;
};

TEST_F(DtbFilesTest, LoadsNamedFilesBackToBackInOneBuffer)
{
    // One file of 3000 bytes fits a 4096-byte page, but the total of 6000 needs two. The second
    // file therefore forces the buffer to grow, and the first file's bytes have to be carried
    // over.
    Bytes a = pattern(3000, 1), b = pattern(3000, 2);
    volume().add_file(u"a.dtb", a);
    volume().add_file(u"b.dtb", b);

    ASSERT_EQ(load(u"dtb=a.dtb dtb=\\b.dtb"), EFI_SUCCESS);

    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(size_, 6000u);
    EXPECT_EQ(loaded(), both);
    // The buffer grew from one page to two: the first block was moved and released.
    ASSERT_EQ(fw.count("AllocatePages"), 2u);
    EXPECT_EQ(fw.calls_of("AllocatePages")[1].args[2], 2u);
    ASSERT_EQ(fw.count("FreePages"), 1u);
    EXPECT_EQ(fw.calls_of("FreePages")[0].args[1], 1u);
    // The released block must be the old one. Freeing the new one would leave the caller with an
    // address it no longer owns.
    EXPECT_NE(fw.calls_of("FreePages")[0].args[0], address_);
    // Both files come from one volume, looked up and opened once and kept open between the names.
    EXPECT_EQ(fw.count("HandleProtocol"), 1u);
    EXPECT_EQ(fw.count("FileSystem.OpenVolume"), 1u);
    EXPECT_EQ(fw.count("File.Open"), 2u);
    // Opened for reading only, with attributes 0, since UEFI gives attributes a meaning only when
    // a file is created.
    EXPECT_EQ(fw.calls_of("File.Open")[0].args, (std::vector<uint64_t>{EFI_FILE_MODE_READ, 0}));
    EXPECT_EQ(fw.calls_of("File.GetInfo")[0].args, (std::vector<uint64_t>{592}));
    expect_clean(2);
}

TEST_F(DtbFilesTest, FilesSharingTheFirstFilesPagesNeedNoSecondAllocation)
{
    // 100 bytes take a whole page, and the total of 300 still fits in it, so the second file goes
    // into the slack behind the first.
    volume().add_file(u"a", pattern(100, 1));
    volume().add_file(u"b", pattern(200, 2));
    ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
    EXPECT_EQ(size_, 300u);
    EXPECT_EQ(fw.count("AllocatePages"), 1u);
    EXPECT_EQ(fw.count("FreePages"), 0u);
    expect_clean(1);
}

TEST_F(DtbFilesTest, ShortReadsAreFollowedUntilTheFileIsComplete)
{
    Bytes a = pattern(1000, 3);
    // At most 100 bytes per Read makes exactly 10 calls for 1000 bytes. The loader stops by its
    // own count and makes no extra Read to find the end of the file.
    volume().add_file(u"a", a).read_limit = 100;
    ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
    EXPECT_EQ(loaded(), a);
    EXPECT_EQ(fw.count("File.Read"), 10u);
    expect_clean(1);
}

TEST_F(DtbFilesTest, NoNamedFileIsSuccessWithNothing)
{
    // In the third row the prefix ends the options with nothing after it, not even a terminator,
    // and counts as no file. A prefix followed by a space is different: it gives an empty name
    // that is opened.
    struct row {
        std::u16string options;
        bool without_nul;
    };
    for (const row &r : {row{u"quiet nokaslr", false}, row{u"", false}, row{u"quiet dtb=", true},
                         row{u"DTB=a", false}}) {
        SCOPED_TRACE(mock::utf16_to_utf8(r.options));
        // The last check wants no firmware call at all, so the log has to start empty for each
        // row.
        fw.clear_calls();
        address_ = size_ = kUntouched;
        ASSERT_EQ(load(r.options, kNoLimit, kNoLimit, r.without_nul), EFI_SUCCESS);
        // Success stores zeros here, which lets the caller tell "nothing to load" from a failure,
        // where the slots keep their old values.
        EXPECT_EQ(address_, 0u);
        EXPECT_EQ(size_, 0u);
        EXPECT_TRUE(fw.calls().empty());  // no volume opened
    }
}

TEST_F(DtbFilesTest, EmptyFilesAddNothing)
{
    // The running total stays at 0 after both files, so there is never a size to allocate for or a
    // byte to read.
    volume().add_file(u"e1", {});
    volume().add_file(u"e2", {});
    ASSERT_EQ(load(u"dtb=e1 dtb=e2"), EFI_SUCCESS);
    EXPECT_EQ(address_, 0u);
    EXPECT_EQ(size_, 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0u);
    EXPECT_EQ(fw.count("File.Read"), 0u);
    expect_clean(0);
}

TEST_F(DtbFilesTest, MissingSlotIsRefusedSilently)
{
    // The options do name a file, so only the slot check can stop the call, and it has to come
    // before any firmware call or message.
    fw.set_load_options(u"dtb=a");
    uint32_t slot = 0;
    EXPECT_EQ(
        load_option_named_files(fw.loaded_image(), u"dtb=", 8, kNoLimit, kNoLimit, nullptr, &slot),
        EFI_INVALID_PARAMETER);
    EXPECT_EQ(
        load_option_named_files(fw.loaded_image(), u"dtb=", 8, kNoLimit, kNoLimit, &slot, nullptr),
        EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.calls().empty());
    EXPECT_EQ(fw.console_text(), "");
}

// The name as the stub builds it, seen in the open failure's message (the volume is empty).
TEST_F(DtbFilesTest, NameIsTakenAsTheOptionsSpellIt)
{
    struct row {
        std::u16string options;
        std::string name;
    };
    const std::vector<row> rows = {
        {u"dtb=/boot/x.dtb", "boot\\x.dtb"},  // leading separators dropped, '/' -> '\'
        {u"dtb=\\\\//c", "c"},
        {u"dtb=a/b/", "a\\b\\"},
        {u"xdtb=y", "y"},       // found inside another word
        {u"DTB=a dtb=b", "b"},  // case-sensitive
        {u"dtb=a b", "a"},
        {u"dtb=a\nb", "a"},
        {u"dtb= x", ""},  // an empty name is opened all the same
    };
    // Creates the volume without files. Otherwise the loader would fail earlier, at the file
    // system lookup, and the message would carry no name.
    volume();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The console is compared as a whole, so the previous row's message has to go first.
        fw.clear_console();
        address_ = size_ = kUntouched;
        EXPECT_EQ(load(r.options), EFI_NOT_FOUND);
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: " + r.name + "\r\n");
        EXPECT_EQ(address_, kUntouched);
        EXPECT_EQ(size_, kUntouched);
        expect_clean(0);
    }
}

// 255 units and "dtb=b" right behind them: the name stops after 255 units and the search
// goes on at the next one.
TEST_F(DtbFilesTest, SearchGoesOnRightAfterACutName)
{
    // The second prefix follows the 255 units without a space. Resuming even one unit later would
    // see only "tb=b", miss the second file and give 10 bytes instead of 30.
    std::u16string long_name(255, u'n');
    volume().add_file(long_name, pattern(10, 1));
    volume().add_file(u"b", pattern(20, 2));
    ASSERT_EQ(load(u"dtb=" + long_name + u"dtb=b"), EFI_SUCCESS);
    EXPECT_EQ(size_, 30u);
    EXPECT_EQ(fw.count("File.Open"), 2u);
}

// Each failure: its message exactly, its status, the slots untouched, nothing held or open.
struct failure_row {
    const char *what;
    // Runs before the load and takes the base fixture, whose public fw and volume() let a plain
    // lambda add files and inject faults.
    std::function<void(DtbFilesTest &)> setup;
    std::u16string options;
    std::string message;
    EFI_STATUS status;
    // Counts attempts, including those that fail. 0 shows that the loader gave up before asking
    // for memory, 1 or 2 how far it got.
    size_t page_allocations;  // AllocatePages calls made
};

// GoogleTest finds this by argument-dependent lookup and prints the row's label instead of its raw
// bytes.
void PrintTo(const failure_row &row, std::ostream *out) { *out << row.what; }

class DtbFilesFailureTest : public DtbFilesTest,
                            public ::testing::WithParamInterface<failure_row> {};

// Shared by both tables of failure rows below. Where earlier files were already loaded, the final
// check for 0 pages proves that their buffer was released too.
TEST_P(DtbFilesFailureTest, ReleasesEverything)
{
    const failure_row &r = GetParam();
    r.setup(*this);
    EXPECT_EQ(load(r.options), r.status);
    EXPECT_EQ(fw.console_text(), r.message);
    EXPECT_EQ(address_, kUntouched);
    EXPECT_EQ(size_, kUntouched);
    EXPECT_EQ(fw.count("AllocatePages"), r.page_allocations);
    expect_clean(0);
}

// Reported both when AllocatePages fails and when a size is turned down before it is called; the
// row's allocation count tells the two apart.
const std::string kAllocateFailed = "EFI stub: ERROR: Failed to allocate memory for files\r\n";
// Also covers a Read that succeeds with 0 bytes while some are due. Treating that as a short read
// would repeat it forever.
const std::string kReadFailed = "EFI stub: ERROR: Failed to read file\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, DtbFilesFailureTest,
    ::testing::Values(
        failure_row{"no file system on the device", [](DtbFilesTest &) {}, u"dtb=a",
                    "EFI stub: ERROR: Failed to handle fs_proto\r\n", EFI_UNSUPPORTED, 0},
        failure_row{"OpenVolume fails",
                    [](DtbFilesTest &t) {
                        t.volume();
                        // The firmware's own status reaches the caller unchanged; only the message
                        // is the stub's.
                        t.fw.fail("FileSystem.OpenVolume", 1, EFI_NO_MEDIA);
                    },
                    u"dtb=a", "EFI stub: ERROR: Failed to open volume\r\n", EFI_NO_MEDIA, 0},
        failure_row{"second name missing",
                    [](DtbFilesTest &t) { t.volume().add_file(u"a", pattern(5000, 1)); },
                    u"dtb=a dtb=b.dtb", "EFI stub: ERROR: Failed to open file: b.dtb\r\n",
                    EFI_NOT_FOUND, 1},
        failure_row{"GetInfo fails",
                    [](DtbFilesTest &t) {
                        t.volume().add_file(u"a", pattern(10, 1));
                        t.volume().add_file(u"b", pattern(10, 1));
                        // GetInfo runs once per file, so the second call belongs to "b". By then
                        // "a" holds one page, which has to be freed.
                        t.fw.fail("File.GetInfo", 2, EFI_DEVICE_ERROR);
                    },
                    u"dtb=a dtb=b", "EFI stub: ERROR: Failed to get file info\r\n",
                    EFI_DEVICE_ERROR, 1},
        failure_row{"first allocation fails",
                    [](DtbFilesTest &t) {
                        t.volume().add_file(u"a", pattern(10, 1));
                        t.fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
                    },
                    u"dtb=a", kAllocateFailed, EFI_OUT_OF_RESOURCES, 1},
        failure_row{"growing allocation fails",
                    [](DtbFilesTest &t) {
                        // 4000 bytes fit one page and 8000 need two, so the second allocation is
                        // the growing one. When it fails, the first block is still held and must
                        // be released.
                        t.volume().add_file(u"a", pattern(4000, 1));
                        t.volume().add_file(u"b", pattern(4000, 2));
                        t.fw.fail("AllocatePages", 2, EFI_NOT_FOUND);
                    },
                    u"dtb=a dtb=b", kAllocateFailed, EFI_NOT_FOUND, 2},
        failure_row{"Read fails after short reads",
                    [](DtbFilesTest &t) {
                        t.volume().add_file(u"a", pattern(10, 1));
                        t.volume().add_file(u"b", pattern(5000, 2)).read_limit = 100;
                        // Read 1 takes all 10 bytes of "a", read 2 the first 100 of "b", and read
                        // 3 fails with "b" partly loaded. The total of 5010 bytes had already
                        // caused a second allocation.
                        t.fw.fail("File.Read", 3, EFI_DEVICE_ERROR);
                    },
                    u"dtb=a dtb=b", kReadFailed, EFI_DEVICE_ERROR, 2},
        failure_row{
            "Read delivers nothing while bytes are due",
            [](DtbFilesTest &t) { t.volume().add_file(u"a", pattern(10, 1)).read_limit = 0; },
            u"dtb=a", kReadFailed, EFI_DEVICE_ERROR, 1},
        failure_row{"running total whose pages pass 32 bits",
                    [](DtbFilesTest &t) {
                        t.volume().add_file(u"a", pattern(0x2000, 1));
                        t.volume().add_file(u"b", {});
                        // 0x2000 + 0xffffd001 is 0xfffff001, which still fits 32 bits, but
                        // rounding up to whole pages gives 0x100000000. The rounding has to be
                        // checked, not just the sum.
                        reported_file_sizes::install(t.volume(), {0x2000, 0xffffd001});
                    },
                    u"dtb=a dtb=b", kAllocateFailed, EFI_OUT_OF_RESOURCES, 1},
        failure_row{"running total that wraps 32 bits",
                    [](DtbFilesTest &t) {
                        t.volume().add_file(u"a", pattern(0x2000, 1));
                        t.volume().add_file(u"b", {});
                        // 0x2000 + 0xffffe001 is 0x100000001, which cut to 32 bits is 1. Such a
                        // total would seem to fit the two pages already held, and no new
                        // allocation would be made.
                        reported_file_sizes::install(t.volume(), {0x2000, 0xffffe001});
                    },
                    u"dtb=a dtb=b", kAllocateFailed, EFI_OUT_OF_RESOURCES, 1},
        failure_row{"a file of 4 GiB or more",
                    [](DtbFilesTest &t) {
                        t.volume().add_file(u"a", {});
                        // Cut to 32 bits this size would be 0x10, a harmless-looking 16 bytes. It
                        // has to be turned down while still 64 bits wide, hence no allocation at
                        // all.
                        reported_file_sizes::install(t.volume(), {0x100000010ull});
                    },
                    u"dtb=a", kAllocateFailed, EFI_OUT_OF_RESOURCES, 0}),
    row_name());

// Answers that a firmware gives and that must not be taken at their word.
INSTANTIATE_TEST_SUITE_P(
    UntrustedAnswers, DtbFilesFailureTest,
    ::testing::Values(failure_row{"a directory",
                                  [](DtbFilesTest &t) {
                                      // The directory opens and reports a size of 600 like a file,
                                      // so its attribute has to be looked at before memory is
                                      // allocated.
                                      t.volume().add_file(u"d", pattern(600, 1)).directory = true;
                                  },
                                  u"dtb=d",
                                  "EFI stub: ERROR: Failed to read file: d is a directory\r\n",
                                  EFI_INVALID_PARAMETER, 0},
                      failure_row{"a directory after a file",
                                  [](DtbFilesTest &t) {
                                      // "a" already holds two pages when the directory is met. The
                                      // message shows the name with its leading separator dropped.
                                      t.volume().add_file(u"a", pattern(5000, 1));
                                      t.volume().add_file(u"boot", pattern(600, 2)).directory =
                                          true;
                                  },
                                  u"dtb=a dtb=/boot",
                                  "EFI stub: ERROR: Failed to read file: boot is a directory\r\n",
                                  EFI_INVALID_PARAMETER, 1},
                      failure_row{"Read claims more than it was asked for",
                                  [](DtbFilesTest &t) {
                                      // Taken at its word, the next Read would land past the page.
                                      t.volume().add_file(u"a", pattern(0x1000, 1)).read_limit =
                                          100;
                                      // The empty list leaves the file sizes alone, so only the
                                      // first Read's count is falsified.
                                      reported_file_sizes::install(t.volume(), {}, 0x1000);
                                  },
                                  u"dtb=a", kReadFailed, EFI_DEVICE_ERROR, 1},
                      failure_row{"a file system without an interface",
                                  [](DtbFilesTest &t) {
                                      t.volume();
                                      // Injecting EFI_SUCCESS makes the call report success
                                      // without supplying an interface. The status alone is not
                                      // enough for the loader; it must look at the pointer as
                                      // well.
                                      t.fw.fail("HandleProtocol", 1, EFI_SUCCESS);
                                  },
                                  u"dtb=a", "EFI stub: ERROR: Failed to handle fs_proto\r\n",
                                  EFI_UNSUPPORTED, 0}),
    row_name());

// Close's result is ignored: a refused Close of a file or of the volume changes neither the
// answer nor what is released; only the handle the firmware kept stays open.
struct refused_close_row {
    const char *what;
    bool second_file;  // else the second name is missing and the loader fails
    // With both files present, 1 is "a", 2 is "b" and 3 the volume. With "b" missing there is no
    // handle for it, so 2 is the volume.
    unsigned refused;  // which Close: the files first, in order, then the volume
    EFI_STATUS status;
    // Counts the refused call too: 3 with both files, 2 without the second. A refused Close is
    // neither repeated nor a reason to skip the later ones.
    size_t closes;
};

void PrintTo(const refused_close_row &row, std::ostream *out) { *out << row.what; }

class DtbFilesRefusedCloseTest : public DtbFilesTest,
                                 public ::testing::WithParamInterface<refused_close_row> {};

TEST_P(DtbFilesRefusedCloseTest, ChangesNothingElse)
{
    const refused_close_row &r = GetParam();
    volume().add_file(u"a", pattern(5000, 1));
    if (r.second_file)
        volume().add_file(u"b", pattern(300, 2));
    fw.fail("File.Close", r.refused, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(u"dtb=a dtb=b"), r.status);
    EXPECT_EQ(fw.count("File.Close"), r.closes);
    // Exactly the refused handle remains, which is why expect_clean(), with its demand for 0 open
    // files, cannot be used here.
    EXPECT_EQ(fs_->open_files, 1);
    EXPECT_TRUE(fw.live_pool().empty());
    EXPECT_TRUE(fw.misuse().empty());
    if (r.status != EFI_SUCCESS) {
        EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to open file: b\r\n");
        EXPECT_EQ(address_, kUntouched);
        // The buffer of "a" is released even when closing a handle was refused.
        EXPECT_EQ(fw.live_page_count(), 0u);
        return;
    }
    EXPECT_EQ(fw.console_text(), "");
    Bytes both = pattern(5000, 1);
    const Bytes b = pattern(300, 2);
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(loaded(), both);
    // 5300 bytes in total, so the two pages taken for the first file are enough for both.
    EXPECT_EQ(fw.live_page_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DtbFilesRefusedCloseTest,
    ::testing::Values(refused_close_row{"first file", true, 1, EFI_SUCCESS, 3},
                      refused_close_row{"volume", true, 3, EFI_SUCCESS, 3},
                      refused_close_row{"first file, then a failure", false, 1, EFI_NOT_FOUND, 2},
                      refused_close_row{"volume after a failure", false, 2, EFI_NOT_FOUND, 2}),
    row_name());

// The largest total with 32-bit pages is still tried: the firmware's answer decides.
TEST_F(DtbFilesTest, TotalOfWholePagesUpToTheLimitIsAttempted)
{
    volume().add_file(u"a", pattern(0x2000, 1));
    volume().add_file(u"b", {});
    // 0x2000 + 0xffffd000 is 0xfffff000, exactly 0xfffff pages. One byte more would round up past
    // 32 bits and be turned down before the allocation.
    reported_file_sizes::install(volume(), {0x2000, 0xffffd000});
    // Only failure is required, not a particular status: either the allocation is refused, or "b"
    // has no bytes to deliver for the size it claims.
    EXPECT_NE(load(u"dtb=a dtb=b"), EFI_SUCCESS);
    ASSERT_EQ(fw.count("AllocatePages"), 2u);
    EXPECT_EQ(fw.calls_of("AllocatePages")[1].args[2], 0xfffffu);
    expect_clean(0);
}

// AllocatePages gets the last byte of the highest page below the limit.
TEST_F(DtbFilesTest, SoftLimitFirstThenHardLimitOnlyWhenOutOfResources)
{
    constexpr uint32_t kSoft = 0x41ffffff, kHard = 0x47ffffff;
    struct row {
        uint32_t soft;
        EFI_STATUS first_answer;  // 0: no fault
        EFI_STATUS result;
        // The address limits expected in the AllocatePages calls, in order; a second entry means
        // that the hard limit was tried too.
        std::vector<uint64_t> limits;
    };
    const std::vector<row> rows = {
        {kSoft, 0, EFI_SUCCESS, {kSoft}},
        {kSoft, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, {kSoft, kHard}},
        {kSoft, EFI_NOT_FOUND, EFI_NOT_FOUND, {kSoft}},
        {kHard, 0, EFI_SUCCESS, {kHard}},       // equal limits: the hard one alone
        {0x4fffffff, 0, EFI_SUCCESS, {kHard}},  // soft above hard: likewise
    };
    volume().add_file(u"a", pattern(5000, 1));
    for (const row &r : rows) {
        SCOPED_TRACE(r.limits.size());
        fw.clear_calls();
        // A 0 must not be injected, because a forced EFI_SUCCESS would skip the real allocation,
        // as the row without an interface does for HandleProtocol.
        if (r.first_answer != 0)
            fw.fail("AllocatePages", 1, r.first_answer);
        address_ = size_ = kUntouched;
        ASSERT_EQ(load(u"dtb=a", r.soft, kHard), r.result);
        std::vector<uint64_t> limits;
        for (const auto &call : fw.calls_of("AllocatePages")) {
            EXPECT_EQ(call.args[0], AllocateMaxAddress);
            EXPECT_EQ(call.args[1], EfiLoaderData);
            EXPECT_EQ(call.args[2], 2u);
            limits.push_back(call.args[3]);
        }
        EXPECT_EQ(limits, r.limits);
        if (r.result == EFI_SUCCESS) {
            // 5000 bytes take two pages, so the last byte lies 0x1fff above the start. The sum is
            // made in 64 bits so that it cannot wrap and pass by mistake.
            EXPECT_LE(uint64_t{address_} + 0x1fff, r.limits.back());
            // The buffer belongs to the caller after success. Freeing it here lets each row end,
            // and the next one begin, with no pages held.
            fw.system_table()->BootServices->FreePages(address_, 2);
        }
        expect_clean(0);
    }
}

}  // namespace
