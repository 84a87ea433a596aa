// The image's load configuration record. Its one purpose is DependentLoadFlags:
// the loader of Windows 10 version 1607 and later then resolves the program's
// own imports (desk.cpl above all, which is not one of the system's known
// DLLs) from the system folder only, never from the program's own folder, so
// that a desk.cpl dropped beside deskpulse.exe is not loaded into the logon.
// Older Windows reads the record without that field and searches as before.
//
// The linker finds the record by its name, _load_config_used, and points the
// image's load configuration directory at it, with the record's first field
// as the directory's size.
#include <cstddef>
#include <cstdint>

// LoadLibraryEx's LOAD_LIBRARY_SEARCH_SYSTEM32: the system folder only (for a
// 32-bit program on 64-bit Windows, the 32-bit system folder).
static const uint16_t kSearchSystemFolderOnly = 0x0800;

// The 32-bit layout of the record, as the loader reads it. Every field but the
// size and DependentLoadFlags is zero: no lock prefix table, no security
// cookie, no exception handler table (the image is marked as registering no
// structured exception handlers), no control-flow guard data, and the system's
// defaults for the heap and critical sections.
struct LoadConfiguration32 {
    uint32_t size;
    uint32_t timeDateStamp;
    uint16_t majorVersion;
    uint16_t minorVersion;
    uint32_t globalFlagsClear;
    uint32_t globalFlagsSet;
    uint32_t criticalSectionDefaultTimeout;
    uint32_t deCommitFreeBlockThreshold;
    uint32_t deCommitTotalFreeThreshold;
    uint32_t lockPrefixTable;
    uint32_t maximumAllocationSize;
    uint32_t virtualMemoryThreshold;
    uint32_t processHeapFlags;
    uint32_t processAffinityMask;
    uint16_t csdVersion;
    uint16_t dependentLoadFlags;
    uint32_t editList;
    uint32_t securityCookie;
    uint32_t seHandlerTable;
    uint32_t seHandlerCount;
    // Control-flow guard, code integrity, hot patching, enclaves and the
    // fields added after them, up to the record's current length.
    uint32_t laterFields[30];
};

// The loader finds the field by its offset, and takes the record's length as
// its version: 192 bytes is the record as current Windows describes it.
static_assert(offsetof(LoadConfiguration32, dependentLoadFlags) == 0x36, "DependentLoadFlags is at offset 0x36");
static_assert(sizeof(LoadConfiguration32) == 0xC0, "the 32-bit record is 192 bytes long");

static constexpr LoadConfiguration32 MakeLoadConfiguration(void)
{
    LoadConfiguration32 record{};
    record.size = sizeof record;
    record.dependentLoadFlags = kSearchSystemFolderOnly;
    return record;
}

// Read-only and fully set at compile time: it lands in .rdata, with nothing
// for the loader to relocate.
extern "C" const LoadConfiguration32 _load_config_used = MakeLoadConfiguration();
