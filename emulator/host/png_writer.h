// A PNG file of an RGB picture, written without a compression library: the image data goes in
// stored (uncompressed) deflate blocks, which every PNG reader takes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ruze {

std::vector<uint8_t> png_encode(unsigned width, unsigned height, const std::vector<uint8_t>& rgb);
// Empty text on success, else why the file could not be written.
std::string png_write(const std::string& path, unsigned width, unsigned height, const std::vector<uint8_t>& rgb);

uint32_t crc32_of(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t adler32_of(const uint8_t* data, size_t size, uint32_t adler = 1);

} // namespace ruze
