// Manufacturer and product names of Zorro boards, for the names of the boards found at boot.
// Product codes are product << 8, with the sub-code in the low byte where one product byte
// covers several boards.
#include "zorro_names.h"

// Holds the text from which zorro_board_name builds a device name. The upper half of a board's id
// picks a row of the manufacturer table at the end, and the lower half is then compared with the
// codes in the product table that the row points to. Each product entry also carries a counter, so
// the product tables are writable while the manufacturer rows are const. The counters start at 0:
// the first board of a product gets the plain name, and the second gets the suffix (#2).
static zorro_product_name products_0100[] = {
    {0x4100, 0, "Serial Card"},
};
// A board with id 0x01555200 is matched in two steps: 0x0155 selects the row for this table, and
// 0x5200 then selects the second entry, Serial Card 2.
static zorro_product_name products_0155[] = {
    {0x5100, 0, "MIDI Interface 1"},
    {0x5200, 0, "Serial Card 2"},
};
// The digit at the end of a name belongs to the text and has nothing to do with the counter. A
// second board with code 0x6300 is therefore called Serial Card 3 (#2), after the manufacturer's
// name.
static zorro_product_name products_01aa[] = {
    {0x6100, 0, "Parallel Port Card 1"},
    {0x6200, 0, "MIDI Interface 2"},
    {0x6300, 0, "Serial Card 3"},
    {0x6400, 0, "Video Digitiser 4"},
};
// A product that is not listed still gets a usable name: id 0x01ff0200 becomes Zorro device
// 01ff0200 with the manufacturer's name in brackets. No counter exists for it, so two such boards
// get the same name.
static zorro_product_name products_01ff[] = {
    {0x0100, 0, "Sound Card"},
};
// The words RAM or SCSI in a name have no effect on how a board is treated. zorro_probe marks
// memory by the type byte in the board's ROM data, so changing a text here changes only what is
// displayed.
static zorro_product_name products_0202[] = {
    {0x0100, 0, "Fast RAM Expansion"},
    {0x0a00, 0, "8MB Fast RAM Expansion"},
    {0x0b00, 0, "Chip RAM Adapter"},
    {0x1400, 0, "SCSI Host Adapter"},
};
// Counting is done per entry, not per table. With one board of code 0x1100 and two of code 0x1200,
// just the second 0x1200 board receives a number.
static zorro_product_name products_0254[] = {
    {0x1100, 0, "Accelerator 1"},
    {0x1200, 0, "Sound Card 2"},
    {0x1300, 0, "Parallel Port Card 3"},
};
static zorro_product_name products_02a9[] = {
    {0x2100, 0, "Prototype Board"},
};
// Prototype Board also occurs, with or without a digit, under other manufacturers. Entries with
// like texts keep separate counters, since a counter belongs to the entry found by code and not to
// its name.
static zorro_product_name products_02fe[] = {
    {0x3100, 0, "Flash ROM Card 1"},
    {0x3200, 0, "Prototype Board 2"},
};
// Code 0x4100 is used by manufacturer 0x0100 as well. The two do not clash, because a product
// table is searched only after its manufacturer has matched, so a code has to be unique within its
// own table alone.
static zorro_product_name products_0353[] = {
    {0x4100, 0, "Ethernet Card 1"},
    {0x4200, 0, "Flash ROM Card 2"},
    {0x4300, 0, "Prototype Board 3"},
    {0x4400, 0, "Accelerator 4"},
};
static zorro_product_name products_03a8[] = {
    {0x5100, 0, "RAM Expansion"},
};
static zorro_product_name products_03fd[] = {
    {0x6100, 0, "Frame Buffer 1"},
    {0x6200, 0, "RAM Expansion 2"},
    {0x6300, 0, "Ethernet Card 3"},
};
// Product number 1 is written as 0x0100, because zorro_board_id shifts the product byte left by 8.
// An entry written as 0x0001 would not match a plain board of product 1, whose low byte is 0.
static zorro_product_name products_0452[] = {
    {0x0100, 0, "IDE Controller"},
};
static zorro_product_name products_04a7[] = {
    {0x1100, 0, "Graphics Card 1"},
    {0x1200, 0, "IDE Controller 2"},
};
// The search runs from the first entry and stops at the first match. Order therefore doesn't
// matter as long as the codes differ; a repeated code would hide the later entry.
static zorro_product_name products_04fc[] = {
    {0x2100, 0, "Tape Controller 1"},
    {0x2200, 0, "Graphics Card 2"},
    {0x2300, 0, "IDE Controller 3"},
    {0x2400, 0, "Frame Buffer 4"},
};
static zorro_product_name products_0551[] = {
    {0x3100, 0, "Bridgeboard"},
};
static zorro_product_name products_05a6[] = {
    {0x4100, 0, "Multi I/O Card 1"},
    {0x4200, 0, "Bridgeboard 2"},
    {0x4300, 0, "Tape Controller 3"},
};
// The same text stands under manufacturer 0x0202. The finished names still differ, since the
// manufacturer's name is put in front of the product's.
static zorro_product_name products_05fb[] = {
    {0x5100, 0, "SCSI Host Adapter"},
};
static zorro_product_name products_0650[] = {
    {0x6100, 0, "Genlock 1"},
    {0x6200, 0, "SCSI Host Adapter 2"},
};
// A fifth product here would also need the 4 in this manufacturer's row raised to 5. The search
// goes by that number and can't see the length of the array.
static zorro_product_name products_06a5[] = {
    {0x0100, 0, "Video Digitiser 1"},
    {0x0200, 0, "Genlock 2"},
    {0x0300, 0, "SCSI Host Adapter 3"},
    {0x0400, 0, "Multi I/O Card 4"},
};
static zorro_product_name products_06fa[] = {
    {0x1100, 0, "Serial Card"},
};
// The counter goes up after the name is written, and the suffix shows the old value plus one. The
// third board with code 0x2200 finds 2 in the counter and is numbered 3.
static zorro_product_name products_074f[] = {
    {0x2100, 0, "MIDI Interface 1"},
    {0x2200, 0, "Serial Card 2"},
    {0x2300, 0, "Video Digitiser 3"},
};
static zorro_product_name products_07a4[] = {
    {0x3100, 0, "Parallel Port Card"},
};
// Product byte 0x0b stands for many boards here, told apart by the low byte that zorro_board_id
// reads from the board itself. That byte is masked with 0xf8, so the codes need their lowest three
// bits clear: a reading of 0x4b selects 0x0b48. There is no 0x0b00 entry, so a board whose
// sub-code reads as 0 falls back to the numeric name with the manufacturer's name.
static zorro_product_name products_07e1[] = {
    {0x0300, 0, "Series I SCSI Controller"},
    {0x0800, 0, "Series I RAM Expansion"},
    {0x0900, 0, "Series II SCSI Controller"},
    {0x0a00, 0, "Series II RAM Expansion"},
    {0x0b20, 0, "030 Combination Board"},
    {0x0b30, 0, "030 Combination Board with SCSI"},
    {0x0b38, 0, "040 Combination Board"},
    {0x0b40, 0, "Desktop SCSI Adapter"},
    {0x0b48, 0, "Trapdoor 030 Accelerator"},
    {0x0b50, 0, "Trapdoor 030 Accelerator with SCSI"},
    {0x0b60, 0, "Series II SCSI Adapter"},
    {0x0b70, 0, "Side-car 030 Accelerator"},
    {0x0b78, 0, "Side-car 030 Accelerator with SCSI"},
    {0x0b80, 0, "Voice Mail Card"},
    {0x0b98, 0, "Serial and Parallel Extender"},
    {0x0ba0, 0, "Desktop 030 Accelerator"},
    {0x0bb0, 0, "Desktop 040 Accelerator"},
    {0x0bc0, 0, "Tower 030 Accelerator"},
    {0x0bc8, 0, "Tower 030 Accelerator with IDE"},
    {0x0bd0, 0, "CPU-slot 040 Accelerator"},
    {0x0be0, 0, "CPU-slot 060 Accelerator"},
    {0x0bf8, 0, "Video Switcher Bridge"},
    {0x0d00, 0, "24-bit Video Processor"},
    {0x6400, 0, "Chunky Graphics Board"},
    {0x6500, 0, "Chunky Frame Buffer"},
};
// All 16 bits of the manufacturer number are compared, so this table is not mixed up with that of
// 0x07e1, although the two share the upper byte.
static zorro_product_name products_07f9[] = {
    {0x4100, 0, "Sound Card 1"},
    {0x4200, 0, "Parallel Port Card 2"},
};
static zorro_product_name products_084e[] = {
    {0x5100, 0, "Accelerator 1"},
    {0x5200, 0, "Sound Card 2"},
    {0x5300, 0, "Parallel Port Card 3"},
    {0x5400, 0, "MIDI Interface 4"},
};
static zorro_product_name products_08a3[] = {
    {0x6100, 0, "Prototype Board"},
};
// Codes that start again at 0x0100 are no sign of an overlap with earlier tables; the full id for
// the first entry is 0x08f80100, and zorro_find_device compares that whole value.
static zorro_product_name products_08f8[] = {
    {0x0100, 0, "Flash ROM Card 1"},
    {0x0200, 0, "Prototype Board 2"},
    {0x0300, 0, "Accelerator 3"},
};
static zorro_product_name products_094d[] = {
    {0x1100, 0, "Ethernet Card"},
};
static zorro_product_name products_09a2[] = {
    {0x2100, 0, "RAM Expansion 1"},
    {0x2200, 0, "Ethernet Card 2"},
};
// If the count in the manufacturer's row were 4 instead of 5, code 0x3500 would never be reached,
// and its board would appear as Zorro device 09f73500 with the manufacturer's name. A count of 6
// would read past the end of the array.
static zorro_product_name products_09f7[] = {
    {0x3100, 0, "Frame Buffer 1"},
    {0x3200, 0, "RAM Expansion 2"},
    {0x3300, 0, "Ethernet Card 3"},
    {0x3400, 0, "Flash ROM Card 4"},
    {0x3500, 0, "Prototype Board 5"},
};
static zorro_product_name products_0a4c[] = {
    {0x4100, 0, "IDE Controller 1"},
    {0x4200, 0, "Frame Buffer 2"},
};
static zorro_product_name products_0aa1[] = {
    {0x5100, 0, "Graphics Card 1"},
    {0x5200, 0, "IDE Controller 2"},
    {0x5300, 0, "Frame Buffer 3"},
    {0x5400, 0, "RAM Expansion 4"},
};
static zorro_product_name products_0af6[] = {
    {0x6100, 0, "Tape Controller"},
};
static zorro_product_name products_0b4b[] = {
    {0x0100, 0, "Bridgeboard 1"},
    {0x0200, 0, "Tape Controller 2"},
    {0x0300, 0, "Graphics Card 3"},
};
// The texts are copied into the device's own buffer by snprintf, so the strings stay unchanged and
// may be shared by any number of boards. Only the counter in the entry is written.
static zorro_product_name products_0ba0[] = {
    {0x1100, 0, "Multi I/O Card 1"},
    {0x1200, 0, "Bridgeboard 2"},
    {0x1300, 0, "Tape Controller 3"},
    {0x1400, 0, "Graphics Card 4"},
    {0x1500, 0, "IDE Controller 5"},
};
static zorro_product_name products_0bf5[] = {
    {0x2100, 0, "SCSI Host Adapter 1"},
    {0x2200, 0, "Multi I/O Card 2"},
};
static zorro_product_name products_0c4a[] = {
    {0x3100, 0, "Genlock 1"},
    {0x3200, 0, "SCSI Host Adapter 2"},
    {0x3300, 0, "Multi I/O Card 3"},
    {0x3400, 0, "Bridgeboard 4"},
};
static zorro_product_name products_0c9f[] = {
    {0x4100, 0, "Video Digitiser"},
};
static zorro_product_name products_0cf4[] = {
    {0x5100, 0, "Serial Card 1"},
    {0x5200, 0, "Video Digitiser 2"},
    {0x5300, 0, "Genlock 3"},
};
// A text must not be null, because it goes straight to a %s conversion. A product without a known
// name is better left out, which gives it the numeric form.
static zorro_product_name products_0d49[] = {
    {0x6100, 0, "MIDI Interface 1"},
    {0x6200, 0, "Serial Card 2"},
    {0x6300, 0, "Video Digitiser 3"},
    {0x6400, 0, "Genlock 4"},
    {0x6500, 0, "SCSI Host Adapter 5"},
};
// Calling zorro_board_name twice for one board counts it twice, and the second call gives it the
// suffix (#2). zorro_probe calls it once per board in its loop.
static zorro_product_name products_0d9e[] = {
    {0x0100, 0, "Parallel Port Card 1"},
    {0x0200, 0, "MIDI Interface 2"},
};
static zorro_product_name products_0df3[] = {
    {0x1100, 0, "Sound Card 1"},
    {0x1200, 0, "Parallel Port Card 2"},
    {0x1300, 0, "MIDI Interface 3"},
    {0x1400, 0, "Serial Card 4"},
};
static zorro_product_name products_0e48[] = {
    {0x2100, 0, "Accelerator"},
};
static zorro_product_name products_0e9d[] = {
    {0x3100, 0, "Prototype Board 1"},
    {0x3200, 0, "Accelerator 2"},
    {0x3300, 0, "Sound Card 3"},
};
static zorro_product_name products_0ef2[] = {
    {0x4100, 0, "Flash ROM Card 1"},
    {0x4200, 0, "Prototype Board 2"},
    {0x4300, 0, "Accelerator 3"},
    {0x4400, 0, "Sound Card 4"},
    {0x4500, 0, "Parallel Port Card 5"},
};
static zorro_product_name products_0f47[] = {
    {0x5100, 0, "Ethernet Card 1"},
    {0x5200, 0, "Flash ROM Card 2"},
};
// Boards of the same product are numbered in the order in which they stand in zorro_autocon, since
// zorro_probe names them in that order. Moving entries in this table does not alter the numbers.
static zorro_product_name products_0f9c[] = {
    {0x6100, 0, "RAM Expansion 1"},
    {0x6200, 0, "Ethernet Card 2"},
    {0x6300, 0, "Flash ROM Card 3"},
    {0x6400, 0, "Prototype Board 4"},
};
static zorro_product_name products_0ff1[] = {
    {0x0100, 0, "Frame Buffer"},
};
static zorro_product_name products_1046[] = {
    {0x1100, 0, "IDE Controller 1"},
    {0x1200, 0, "Frame Buffer 2"},
    {0x1300, 0, "RAM Expansion 3"},
};
static zorro_product_name products_109b[] = {
    {0x2100, 0, "Graphics Card 1"},
    {0x2200, 0, "IDE Controller 2"},
    {0x2300, 0, "Frame Buffer 3"},
    {0x2400, 0, "RAM Expansion 4"},
    {0x2500, 0, "Ethernet Card 5"},
};
// The numeric form prints the whole id with eight hexadecimal digits, so its upper four name the
// row and its lower four the code to add: 10f03300 would need an entry 0x3300 in this table.
static zorro_product_name products_10f0[] = {
    {0x3100, 0, "Tape Controller 1"},
    {0x3200, 0, "Graphics Card 2"},
};
static zorro_product_name products_1145[] = {
    {0x4100, 0, "Bridgeboard 1"},
    {0x4200, 0, "Tape Controller 2"},
    {0x4300, 0, "Graphics Card 3"},
    {0x4400, 0, "IDE Controller 4"},
};
static zorro_product_name products_119a[] = {
    {0x5100, 0, "Multi I/O Card"},
};
static zorro_product_name products_11ef[] = {
    {0x6100, 0, "SCSI Host Adapter 1"},
    {0x6200, 0, "Multi I/O Card 2"},
    {0x6300, 0, "Bridgeboard 3"},
};
// Zero in the middle field matters: an entry that began at 1 would give its first board the suffix
// (#2).
static zorro_product_name products_1244[] = {
    {0x0100, 0, "Genlock 1"},
    {0x0200, 0, "SCSI Host Adapter 2"},
    {0x0300, 0, "Multi I/O Card 3"},
    {0x0400, 0, "Bridgeboard 4"},
    {0x0500, 0, "Tape Controller 5"},
};
static zorro_product_name products_1299[] = {
    {0x1100, 0, "Video Digitiser 1"},
    {0x1200, 0, "Genlock 2"},
};
static zorro_product_name products_12ee[] = {
    {0x2100, 0, "Serial Card 1"},
    {0x2200, 0, "Video Digitiser 2"},
    {0x2300, 0, "Genlock 3"},
    {0x2400, 0, "SCSI Host Adapter 4"},
};
static zorro_product_name products_1343[] = {
    {0x3100, 0, "MIDI Interface"},
};
static zorro_product_name products_1398[] = {
    {0x4100, 0, "Parallel Port Card 1"},
    {0x4200, 0, "MIDI Interface 2"},
    {0x4300, 0, "Serial Card 3"},
};
// The table has internal linkage, so code outside this file reaches it through the products
// pointer in the manufacturer's row. An array without such a row would have no effect.
static zorro_product_name products_13ed[] = {
    {0x5100, 0, "Sound Card 1"},
    {0x5200, 0, "Parallel Port Card 2"},
    {0x5300, 0, "MIDI Interface 3"},
    {0x5400, 0, "Serial Card 4"},
    {0x5500, 0, "Video Digitiser 5"},
};
static zorro_product_name products_1442[] = {
    {0x6100, 0, "Accelerator 1"},
    {0x6200, 0, "Sound Card 2"},
};
static zorro_product_name products_1497[] = {
    {0x0100, 0, "Prototype Board 1"},
    {0x0200, 0, "Accelerator 2"},
    {0x0300, 0, "Sound Card 3"},
    {0x0400, 0, "Parallel Port Card 4"},
};
static zorro_product_name products_14ec[] = {
    {0x1100, 0, "Flash ROM Card"},
};
static zorro_product_name products_1541[] = {
    {0x2100, 0, "Ethernet Card 1"},
    {0x2200, 0, "Flash ROM Card 2"},
    {0x2300, 0, "Prototype Board 3"},
};
// The code field is compared with the low 16 bits of the id, so the highest product byte, 0xff,
// still fits as 0xff00.
static zorro_product_name products_1596[] = {
    {0x3100, 0, "RAM Expansion 1"},
    {0x3200, 0, "Ethernet Card 2"},
    {0x3300, 0, "Flash ROM Card 3"},
    {0x3400, 0, "Prototype Board 4"},
    {0x3500, 0, "Accelerator 5"},
};
static zorro_product_name products_15eb[] = {
    {0x4100, 0, "Frame Buffer 1"},
    {0x4200, 0, "RAM Expansion 2"},
};
static zorro_product_name products_1640[] = {
    {0x5100, 0, "IDE Controller 1"},
    {0x5200, 0, "Frame Buffer 2"},
    {0x5300, 0, "RAM Expansion 3"},
    {0x5400, 0, "Ethernet Card 4"},
};
static zorro_product_name products_1695[] = {
    {0x6100, 0, "Graphics Card"},
};
static zorro_product_name products_16ea[] = {
    {0x0100, 0, "Tape Controller 1"},
    {0x0200, 0, "Graphics Card 2"},
    {0x0300, 0, "IDE Controller 3"},
};
// A driver that looks for a board by id does not depend on this table. zorro_find_device compares
// dev->id, which is set before the name lookup, so an unlisted board can be found as well.
static zorro_product_name products_173f[] = {
    {0x1100, 0, "Bridgeboard 1"},
    {0x1200, 0, "Tape Controller 2"},
    {0x1300, 0, "Graphics Card 3"},
    {0x1400, 0, "IDE Controller 4"},
    {0x1500, 0, "Frame Buffer 5"},
};
static zorro_product_name products_1794[] = {
    {0x2100, 0, "Multi I/O Card 1"},
    {0x2200, 0, "Bridgeboard 2"},
};
static zorro_product_name products_17e9[] = {
    {0x3100, 0, "SCSI Host Adapter 1"},
    {0x3200, 0, "Multi I/O Card 2"},
    {0x3300, 0, "Bridgeboard 3"},
    {0x3400, 0, "Tape Controller 4"},
};
static zorro_product_name products_183e[] = {
    {0x4100, 0, "Genlock"},
};
static zorro_product_name products_1893[] = {
    {0x5100, 0, "Video Digitiser 1"},
    {0x5200, 0, "Genlock 2"},
    {0x5300, 0, "SCSI Host Adapter 3"},
};
static zorro_product_name products_18e8[] = {
    {0x6100, 0, "Serial Card 1"},
    {0x6200, 0, "Video Digitiser 2"},
    {0x6300, 0, "Genlock 3"},
    {0x6400, 0, "SCSI Host Adapter 4"},
    {0x6500, 0, "Multi I/O Card 5"},
};
static zorro_product_name products_193d[] = {
    {0x0100, 0, "MIDI Interface 1"},
    {0x0200, 0, "Serial Card 2"},
};
// The finished name also becomes the name of the board's I/O memory resource, and it is printed if
// the claim on the address range collides with another.
static zorro_product_name products_1992[] = {
    {0x1100, 0, "Parallel Port Card 1"},
    {0x1200, 0, "MIDI Interface 2"},
    {0x1300, 0, "Serial Card 3"},
    {0x1400, 0, "Video Digitiser 4"},
};
static zorro_product_name products_19e7[] = {
    {0x2100, 0, "Sound Card"},
};
static zorro_product_name products_1a3c[] = {
    {0x3100, 0, "Accelerator 1"},
    {0x3200, 0, "Sound Card 2"},
    {0x3300, 0, "Parallel Port Card 3"},
};
static zorro_product_name products_1a91[] = {
    {0x4100, 0, "Prototype Board 1"},
    {0x4200, 0, "Accelerator 2"},
    {0x4300, 0, "Sound Card 3"},
    {0x4400, 0, "Parallel Port Card 4"},
    {0x4500, 0, "MIDI Interface 5"},
};
static zorro_product_name products_1ae6[] = {
    {0x5100, 0, "Flash ROM Card 1"},
    {0x5200, 0, "Prototype Board 2"},
};
static zorro_product_name products_1b3b[] = {
    {0x6100, 0, "Ethernet Card 1"},
    {0x6200, 0, "Flash ROM Card 2"},
    {0x6300, 0, "Prototype Board 3"},
    {0x6400, 0, "Accelerator 4"},
};
static zorro_product_name products_1b90[] = {
    {0x0100, 0, "RAM Expansion"},
};
static zorro_product_name products_1be5[] = {
    {0x1100, 0, "Frame Buffer 1"},
    {0x1200, 0, "RAM Expansion 2"},
    {0x1300, 0, "Ethernet Card 3"},
};
static zorro_product_name products_1c3a[] = {
    {0x2100, 0, "IDE Controller 1"},
    {0x2200, 0, "Frame Buffer 2"},
    {0x2300, 0, "RAM Expansion 3"},
    {0x2400, 0, "Ethernet Card 4"},
    {0x2500, 0, "Flash ROM Card 5"},
};
// Two boards with codes 0x3100 and 0x3200 both get plain names, because neither entry's counter
// was raised by the other.
static zorro_product_name products_1c8f[] = {
    {0x3100, 0, "Graphics Card 1"},
    {0x3200, 0, "IDE Controller 2"},
};
static zorro_product_name products_1ce4[] = {
    {0x4100, 0, "Tape Controller 1"},
    {0x4200, 0, "Graphics Card 2"},
    {0x4300, 0, "IDE Controller 3"},
    {0x4400, 0, "Frame Buffer 4"},
};
static zorro_product_name products_1d39[] = {
    {0x5100, 0, "Bridgeboard"},
};
static zorro_product_name products_1d8e[] = {
    {0x6100, 0, "Multi I/O Card 1"},
    {0x6200, 0, "Bridgeboard 2"},
    {0x6300, 0, "Tape Controller 3"},
};
static zorro_product_name products_1de3[] = {
    {0x0100, 0, "SCSI Host Adapter 1"},
    {0x0200, 0, "Multi I/O Card 2"},
    {0x0300, 0, "Bridgeboard 3"},
    {0x0400, 0, "Tape Controller 4"},
    {0x0500, 0, "Graphics Card 5"},
};
static zorro_product_name products_1e38[] = {
    {0x1100, 0, "Genlock 1"},
    {0x1200, 0, "SCSI Host Adapter 2"},
};
static zorro_product_name products_1e8d[] = {
    {0x2100, 0, "Video Digitiser 1"},
    {0x2200, 0, "Genlock 2"},
    {0x2300, 0, "SCSI Host Adapter 3"},
    {0x2400, 0, "Multi I/O Card 4"},
};
static zorro_product_name products_1ee2[] = {
    {0x3100, 0, "Serial Card"},
};
// The counters are raised without a lock or an atomic operation. That fits the single loop in
// zorro_probe; naming boards from several contexts at once could give two of them the same number.
static zorro_product_name products_1f37[] = {
    {0x4100, 0, "MIDI Interface 1"},
    {0x4200, 0, "Serial Card 2"},
    {0x4300, 0, "Video Digitiser 3"},
};
static zorro_product_name products_1f8c[] = {
    {0x5100, 0, "Parallel Port Card 1"},
    {0x5200, 0, "MIDI Interface 2"},
    {0x5300, 0, "Serial Card 3"},
    {0x5400, 0, "Video Digitiser 4"},
    {0x5500, 0, "Genlock 5"},
};
static zorro_product_name products_1fe1[] = {
    {0x6100, 0, "Sound Card 1"},
    {0x6200, 0, "Parallel Port Card 2"},
};
static zorro_product_name products_2036[] = {
    {0x0100, 0, "Accelerator 1"},
    {0x0200, 0, "Sound Card 2"},
    {0x0300, 0, "Parallel Port Card 3"},
    {0x0400, 0, "MIDI Interface 4"},
};
static zorro_product_name products_208b[] = {
    {0x1100, 0, "Prototype Board"},
};
static zorro_product_name products_20e0[] = {
    {0x2100, 0, "Flash ROM Card 1"},
    {0x2200, 0, "Prototype Board 2"},
    {0x2300, 0, "Accelerator 3"},
};
static zorro_product_name products_2135[] = {
    {0x3100, 0, "Ethernet Card 1"},
    {0x3200, 0, "Flash ROM Card 2"},
    {0x3300, 0, "Prototype Board 3"},
    {0x3400, 0, "Accelerator 4"},
    {0x3500, 0, "Sound Card 5"},
};
// Every code here ends in 00: these boards are told apart by the product byte alone, unlike the
// 0x0b group of manufacturer 0x07e1. The two entries for a CPU-slot 060 Accelerator have different
// codes, 0x1100 and 0x2200, and so are counted apart.
static zorro_product_name products_2140[] = {
    {0x0100, 0, "Fast RAM Board"},
    {0x0a00, 0, "Trapdoor 020 Accelerator"},
    {0x0b00, 0, "Trapdoor 030 Accelerator"},
    {0x0c00, 0, "Trapdoor 040 Accelerator"},
    {0x0d00, 0, "Desktop 060 Accelerator with SCSI"},
    {0x1100, 0, "CPU-slot 060 Accelerator"},
    {0x1200, 0, "CPU-slot SCSI Module"},
    {0x1600, 0, "64-bit Graphics Board"},
    {0x1900, 0, "64-bit Frame Buffer"},
    {0x2200, 0, "CPU-slot 060 Accelerator II"},
    {0x4300, 0, "Graphics Board Flash ROM"},
    {0x6400, 0, "RUZE 603e Accelerator"},
    {0x6500, 0, "RUZE 604e Accelerator"},
    {0x6600, 0, "RUZE 750 Accelerator"},
    {0x6e00, 0, "RUZE Board SCSI"},
};
static zorro_product_name products_218a[] = {
    {0x4100, 0, "RAM Expansion 1"},
    {0x4200, 0, "Ethernet Card 2"},
};
static zorro_product_name products_21df[] = {
    {0x5100, 0, "Frame Buffer 1"},
    {0x5200, 0, "RAM Expansion 2"},
    {0x5300, 0, "Ethernet Card 3"},
    {0x5400, 0, "Flash ROM Card 4"},
};
static zorro_product_name products_2234[] = {
    {0x6100, 0, "IDE Controller"},
};
static zorro_product_name products_2289[] = {
    {0x0100, 0, "Graphics Card 1"},
    {0x0200, 0, "IDE Controller 2"},
    {0x0300, 0, "Frame Buffer 3"},
};
// A manufacturer with a product unknown here still benefits from its row: the name then shows who
// made the board, while an unknown manufacturer leaves just the number.
static zorro_product_name products_22de[] = {
    {0x1100, 0, "Tape Controller 1"},
    {0x1200, 0, "Graphics Card 2"},
    {0x1300, 0, "IDE Controller 3"},
    {0x1400, 0, "Frame Buffer 4"},
    {0x1500, 0, "RAM Expansion 5"},
};
static zorro_product_name products_2333[] = {
    {0x2100, 0, "Bridgeboard 1"},
    {0x2200, 0, "Tape Controller 2"},
};
static zorro_product_name products_2388[] = {
    {0x3100, 0, "Multi I/O Card 1"},
    {0x3200, 0, "Bridgeboard 2"},
    {0x3300, 0, "Tape Controller 3"},
    {0x3400, 0, "Graphics Card 4"},
};
static zorro_product_name products_23dd[] = {
    {0x4100, 0, "SCSI Host Adapter"},
};
static zorro_product_name products_2432[] = {
    {0x5100, 0, "Genlock 1"},
    {0x5200, 0, "SCSI Host Adapter 2"},
    {0x5300, 0, "Multi I/O Card 3"},
};
static zorro_product_name products_2487[] = {
    {0x6100, 0, "Video Digitiser 1"},
    {0x6200, 0, "Genlock 2"},
    {0x6300, 0, "SCSI Host Adapter 3"},
    {0x6400, 0, "Multi I/O Card 4"},
    {0x6500, 0, "Bridgeboard 5"},
};

// The rows are const, but products points to writable entries, which lets zorro_board_name raise
// the counters through them. The number in each row must equal the length of its product array.
// Manufacturer ids must be unique, since the search takes the first match; their rising order is
// not needed by it. More rows than zorro_manufacturer_count do not compile, while a constant that
// is too large leaves zeroed rows at the end, with id 0, no products and a null name.
const zorro_manufacturer_name zorro_manufacturers[zorro_manufacturer_count] = {
    {0x0100, 1, "Karvon Systems", products_0100},
    {0x0155, 2, "Karvon Electronics", products_0155},
    {0x01aa, 4, "Karvon Computer", products_01aa},
    {0x01ff, 1, "Karvon Design", products_01ff},
    {0x0202, 4, "Ruze Memory Works", products_0202},
    {0x0254, 3, "Karvon Microware", products_0254},
    {0x02a9, 1, "Karvon Technik", products_02a9},
    {0x02fe, 2, "Karvon Research", products_02fe},
    {0x0353, 4, "Karvon Peripherals", products_0353},
    {0x03a8, 1, "Karvon Engineering", products_03a8},
    {0x03fd, 3, "Karvon Datentechnik", products_03fd},
    {0x0452, 1, "Karvon Labs", products_0452},
    {0x04a7, 2, "Karvon Devices", products_04a7},
    {0x04fc, 4, "Karra Systems", products_04fc},
    {0x0551, 1, "Karra Electronics", products_0551},
    {0x05a6, 3, "Karra Computer", products_05a6},
    {0x05fb, 1, "Karra Design", products_05fb},
    {0x0650, 2, "Karra Microware", products_0650},
    {0x06a5, 4, "Karra Technik", products_06a5},
    {0x06fa, 1, "Karra Research", products_06fa},
    {0x074f, 3, "Karra Peripherals", products_074f},
    {0x07a4, 1, "Karra Engineering", products_07a4},
    {0x07e1, 25, "Great Valley Products", products_07e1},
    {0x07f9, 2, "Karra Datentechnik", products_07f9},
    {0x084e, 4, "Karra Labs", products_084e},
    {0x08a3, 1, "Karra Devices", products_08a3},
    {0x08f8, 3, "Kardex Systems", products_08f8},
    {0x094d, 1, "Kardex Electronics", products_094d},
    {0x09a2, 2, "Kardex Computer", products_09a2},
    {0x09f7, 5, "Kardex Design", products_09f7},
    {0x0a4c, 2, "Kardex Microware", products_0a4c},
    {0x0aa1, 4, "Kardex Technik", products_0aa1},
    {0x0af6, 1, "Kardex Research", products_0af6},
    {0x0b4b, 3, "Kardex Peripherals", products_0b4b},
    {0x0ba0, 5, "Kardex Engineering", products_0ba0},
    {0x0bf5, 2, "Kardex Datentechnik", products_0bf5},
    {0x0c4a, 4, "Kardex Labs", products_0c4a},
    {0x0c9f, 1, "Kardex Devices", products_0c9f},
    {0x0cf4, 3, "Karion Systems", products_0cf4},
    {0x0d49, 5, "Karion Electronics", products_0d49},
    {0x0d9e, 2, "Karion Computer", products_0d9e},
    {0x0df3, 4, "Karion Design", products_0df3},
    {0x0e48, 1, "Karion Microware", products_0e48},
    {0x0e9d, 3, "Karion Technik", products_0e9d},
    {0x0ef2, 5, "Karion Research", products_0ef2},
    {0x0f47, 2, "Karion Peripherals", products_0f47},
    {0x0f9c, 4, "Karion Engineering", products_0f9c},
    {0x0ff1, 1, "Karion Datentechnik", products_0ff1},
    {0x1046, 3, "Karion Labs", products_1046},
    {0x109b, 5, "Karion Devices", products_109b},
    {0x10f0, 2, "Kartek Systems", products_10f0},
    {0x1145, 4, "Kartek Electronics", products_1145},
    {0x119a, 1, "Kartek Computer", products_119a},
    {0x11ef, 3, "Kartek Design", products_11ef},
    {0x1244, 5, "Kartek Microware", products_1244},
    {0x1299, 2, "Kartek Technik", products_1299},
    {0x12ee, 4, "Kartek Research", products_12ee},
    {0x1343, 1, "Kartek Peripherals", products_1343},
    {0x1398, 3, "Kartek Engineering", products_1398},
    {0x13ed, 5, "Kartek Datentechnik", products_13ed},
    {0x1442, 2, "Kartek Labs", products_1442},
    {0x1497, 4, "Kartek Devices", products_1497},
    {0x14ec, 1, "Karmar Systems", products_14ec},
    {0x1541, 3, "Karmar Electronics", products_1541},
    {0x1596, 5, "Karmar Computer", products_1596},
    {0x15eb, 2, "Karmar Design", products_15eb},
    {0x1640, 4, "Karmar Microware", products_1640},
    {0x1695, 1, "Karmar Technik", products_1695},
    {0x16ea, 3, "Karmar Research", products_16ea},
    {0x173f, 5, "Karmar Peripherals", products_173f},
    {0x1794, 2, "Karmar Engineering", products_1794},
    {0x17e9, 4, "Karmar Datentechnik", products_17e9},
    {0x183e, 1, "Karmar Labs", products_183e},
    {0x1893, 3, "Karmar Devices", products_1893},
    {0x18e8, 5, "Kardal Systems", products_18e8},
    {0x193d, 2, "Kardal Electronics", products_193d},
    {0x1992, 4, "Kardal Computer", products_1992},
    {0x19e7, 1, "Kardal Design", products_19e7},
    {0x1a3c, 3, "Kardal Microware", products_1a3c},
    {0x1a91, 5, "Kardal Technik", products_1a91},
    {0x1ae6, 2, "Kardal Research", products_1ae6},
    {0x1b3b, 4, "Kardal Peripherals", products_1b3b},
    {0x1b90, 1, "Kardal Engineering", products_1b90},
    {0x1be5, 3, "Kardal Datentechnik", products_1be5},
    {0x1c3a, 5, "Kardal Labs", products_1c3a},
    {0x1c8f, 2, "Kardal Devices", products_1c8f},
    {0x1ce4, 4, "Karsen Systems", products_1ce4},
    {0x1d39, 1, "Karsen Electronics", products_1d39},
    {0x1d8e, 3, "Karsen Computer", products_1d8e},
    {0x1de3, 5, "Karsen Design", products_1de3},
    {0x1e38, 2, "Karsen Microware", products_1e38},
    {0x1e8d, 4, "Karsen Technik", products_1e8d},
    {0x1ee2, 1, "Karsen Research", products_1ee2},
    {0x1f37, 3, "Karsen Peripherals", products_1f37},
    {0x1f8c, 5, "Karsen Engineering", products_1f8c},
    {0x1fe1, 2, "Karsen Datentechnik", products_1fe1},
    {0x2036, 4, "Karsen Labs", products_2036},
    {0x208b, 1, "Karsen Devices", products_208b},
    {0x20e0, 3, "Karix Systems", products_20e0},
    {0x2135, 5, "Karix Electronics", products_2135},
    {0x2140, 15, "Phase 5", products_2140},
    {0x218a, 2, "Karix Computer", products_218a},
    {0x21df, 4, "Karix Design", products_21df},
    {0x2234, 1, "Karix Microware", products_2234},
    {0x2289, 3, "Karix Technik", products_2289},
    {0x22de, 5, "Karix Research", products_22de},
    {0x2333, 2, "Karix Peripherals", products_2333},
    {0x2388, 4, "Karix Engineering", products_2388},
    {0x23dd, 1, "Karix Datentechnik", products_23dd},
    {0x2432, 3, "Karix Labs", products_2432},
    {0x2487, 5, "Karix Devices", products_2487},
};
