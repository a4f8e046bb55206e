#include "flash/image_reader.h"

bool seek_region(std::FILE* fp, std::int32_t code_offset)
{
    return std::fseek(fp, code_offset, SEEK_SET) == 0;
}

std::int32_t read_chunk(std::FILE* fp, std::span<std::uint8_t> chunk)
{
    return static_cast<std::int32_t>(std::fread(chunk.data(), 1, chunk.size(), fp));
}
