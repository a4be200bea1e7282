// Vendors and models that misreport themselves on the bus, and what the scan does for
// them instead. The first matching row wins.
#include "scsi_internal.h"
#include <tavek/string.h>

namespace {

// Turns the vendor and model text of an INQUIRY answer into a word of flags for the scan. The
// lookup walks a constant table from the top and tests both texts as prefixes through
// field_matches; it keeps no state and changes nothing. Since the search ends at the first hit,
// the order of the rows is part of the data.
struct scsi_blacklist_entry {
    const char* vendor;
    const char* model;
    const char* revision;  // not consulted
    u32 flags;
};

// Text is compared byte by byte: case counts, so "IOMEGA" and "iomega" are different vendors, and
// an asterisk or a run of blanks inside a model must appear in the answer exactly as written.
// Because models are prefixes, a new row for a longer name belongs above any shorter one that also
// fits; below "PV660F", for instance, it would never be reached. Flags combine bits, as 0x442 is
// 0x440 with 0x002. The row with a null vendor ends the search and must stay last.
constexpr scsi_blacklist_entry scsi_blacklist[] = {
    {"Aashima", "IMAGERY 2400SP", "*", 0x001},
    {"CHINON", "CD-ROM CDS-431", "*", 0x001},
    {"CHINON", "CD-ROM CDS-535", "*", 0x001},
    {"DENON", "DRD-25X", "*", 0x001},
    {"HITACHI", "DK312C", "*", 0x001},
    {"HITACHI", "DK314C", "*", 0x001},
    {"IMS", "CDD521/10", "*", 0x001},
    {"MAXTOR", "XT-3280", "*", 0x001},
    {"MAXTOR", "XT-4380S", "*", 0x001},
    {"MAXTOR", "MXT-1240S", "*", 0x001},
    {"MAXTOR", "XT-4170S", "*", 0x001},
    {"MAXTOR", "XT-8760S", "*", 0x001},
    {"MEDIAVIS", "RENO CD-ROMX2A", "*", 0x001},
    {"NEC", "CD-ROM DRIVE:841", "*", 0x001},
    {"PHILIPS", "PCA80SC", "*", 0x001},
    {"RODIME", "RO3000S", "*", 0x001},
    {"SANYO", "CRD-250S", "*", 0x001},
    {"SEAGATE", "ST157N", "*", 0x001},
    {"SEAGATE", "ST296", "*", 0x001},
    {"SEAGATE", "ST1581", "*", 0x001},
    {"SONY", "CD-ROM CDU-541", "*", 0x001},
    {"SONY", "CD-ROM CDU-55S", "*", 0x001},
    {"SONY", "CD-ROM CDU-561", "*", 0x001},
    {"SONY", "CD-ROM CDU-8012", "*", 0x001},
    {"TANDBERG", "TDC 3600", "*", 0x001},
    {"TEAC", "CD-R55S", "*", 0x001},
    {"TEAC", "CD-ROM", "*", 0x001},
    {"TEAC", "MT-2ST/45S2-27", "*", 0x001},
    {"TEXEL", "CD-ROM", "*", 0x001},
    {"QUANTUM", "LPS525S", "*", 0x001},
    {"QUANTUM", "PD1225S", "*", 0x001},
    {"QUANTUM", "FIREBALL ST4.3S", "*", 0x001},
    {"MEDIAVIS", "CDR-H93MV", "*", 0x001},
    {"SANKYO", "CP525", "*", 0x001},
    {"HP", "C1750A", "*", 0x001},
    {"HP", "C1790A", "*", 0x001},
    {"HP", "C2500A", "*", 0x001},
    {"HP", "A6188A", "*", 0x040},
    {"HP", "A6189A", "*", 0x040},
    {"HP", "A6189B", "*", 0x040},
    {"YAMAHA", "CDR100", "*", 0x001},
    {"YAMAHA", "CDR102", "*", 0x001},
    {"YAMAHA", "CRW8424S", "*", 0x001},
    {"YAMAHA", "CRW6416S", "*", 0x001},
    {"MITSUMI", "CD-R CR-2201CS", "*", 0x001},
    {"RELISYS", "Scorpio", "*", 0x001},
    {"RELISYS", "VM3530+", "*", 0x001},
    {"ACROSS", "", "*", 0x001},
    {"MICROTEK", "ScanMaker II", "*", 0x001},
    {"SONY", "CD-ROM CDU-8001", "*", 0x004},
    {"TEXEL", "CD-ROM", "*", 0x004},
    {"IOMEGA", "Io20S         *F", "*", 0x008},
    {"INSITE", "Floptical   F*8I", "*", 0x008},
    {"INSITE", "I325VM", "*", 0x008},
    {"LASOUND", "CDX7405", "*", 0x090},
    {"MICROP", "4110", "*", 0x020},
    {"NRC", "MBR-7", "*", 0x012},
    {"NRC", "MBR-7.4", "*", 0x012},
    {"REGAL", "CDC-4X", "*", 0x090},
    {"NAKAMICH", "MJ-4.8S", "*", 0x012},
    {"NAKAMICH", "MJ-5.16S", "*", 0x012},
    {"PIONEER", "CD-ROM DRM-600", "*", 0x012},
    {"PIONEER", "CD-ROM DRM-602X", "*", 0x012},
    {"PIONEER", "CD-ROM DRM-604X", "*", 0x012},
    {"EMULEX", "MD21/S2     ESDI", "*", 0x010},
    {"CANON", "IPUBJD", "*", 0x040},
    {"nCipher", "Fastness Crypto", "*", 0x002},
    {"DEC", "HSG80", "*", 0x002},
    {"COMPAQ", "LOGICAL VOLUME", "*", 0x002},
    {"COMPAQ", "CR3500", "*", 0x002},
    {"NEC", "PD-1 ODX654P", "*", 0x012},
    {"MATSHITA", "PD-1", "*", 0x012},
    {"iomega", "jaz 1GB", "*", 0x021},
    {"TOSHIBA", "CDROM", "*", 0x200},
    {"TOSHIBA", "CD-ROM", "*", 0x200},
    {"MegaRAID", "LD", "*", 0x002},
    {"DGC", "RAID", "*", 0x440},
    {"DGC", "DISK", "*", 0x440},
    {"DELL", "PV660F", "*", 0x440},
    {"DELL", "PV660F   PSEUDO", "*", 0x440},
    {"DELL", "PSEUDO DEVICE .", "*", 0x440},
    {"DELL", "PV530F", "*", 0x440},
    {"EMC", "SYMMETRIX", "*", 0x442},
    {"HP", "A6189A", "*", 0x440},
    {"HP", "OPEN-", "*", 0x440},
    {"CMD", "CRA-7280", "*", 0x440},
    {"CNSI", "G7324", "*", 0x440},
    {"CNSi", "G8324", "*", 0x040},
    {"Zzyzx", "RocketStor 500S", "*", 0x040},
    {"Zzyzx", "RocketStor 2000", "*", 0x040},
    {"SONY", "TSL", "*", 0x002},
    {"DELL", "PERCRAID", "*", 0x002},
    {"HP", "NetRAID-4M", "*", 0x002},
    {"ADAPTEC", "AACRAID", "*", 0x002},
    {"ADAPTEC", "Adaptec 5400S", "*", 0x002},
    {"COMPAQ", "MSA1000", "*", 0x002},
    {"HP", "C1557A", "*", 0x002},
    {"IBM", "AuSaV1S2", "*", 0x002},
    {"FSC", "CentricStor", "*", 0x440},
    {"DDN", "SAN DataDirector", "*", 0x040},
    {"HITACHI", "DF400", "*", 0x040},
    {"HITACHI", "DF500", "*", 0x040},
    {"HITACHI", "DF600", "*", 0x040},
    {"IBM", "ProFibre 4000R", "*", 0x440},
    {nullptr, nullptr, nullptr, 0},
};

// Compares a field of the answer, leading blanks skipped, with a row's prefix. The answer
// is always a whole INQUIRY buffer, so a long prefix after blanks stays inside it.
bool field_matches(const u8* field, unsigned width, const char* prefix) {
    // Only the blanks are limited by width. For a vendor field of two blanks and "HP", i becomes 2
    // and the compare starts at the H.
    unsigned i = 0;
    while (i < width && field[i] == ' ') ++i;
    // The length comes from the prefix alone, so trailing text in the field does not matter:
    // "CRD-250S" also accepts a longer name that begins so. With at most 16 blanks skipped and
    // models of at most 16 characters, the read ends below byte 48 of the answer, which the buffer
    // must cover.
    return !memcmp(field + i, prefix, strlen(prefix));
}

}  // namespace

// The vendor is 8 bytes at offset 8, the model 16 bytes at offset 16. A drive answering "TOSHIBA"
// and "CD-ROM XM" fails the "CDROM" row at the third character, matches "CD-ROM" next and yields
// 0x200.
extern "C" u32 scsi_blacklist_flags(const u8* inquiry) {
    for (const scsi_blacklist_entry* e = scsi_blacklist; e->vendor; ++e)
        if (field_matches(inquiry + 8, 8, e->vendor) && field_matches(inquiry + 16, 16, e->model))
            return e->flags;
    // Zero means not listed; no row in the table carries zero flags, so the two cases cannot be
    // confused.
    return 0;
}
