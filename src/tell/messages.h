// Every message the layers and the updater can give: its name, its kind and
// its literal bytes (GBK; a printf format where it takes values). Call
// sites name the message; a front end renders it by name: the updater as
// these bytes, the tool in its own words. Nothing compares format strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// "→" in code page 936. Messages are spelled with it so that each stays one
// literal, byte for byte.
#define GBK_ARROW "\xA1\xFA"

enum class message_kind {
    information, // what is going on
    error,       // what went wrong, at the step that failed
    dump,        // the verification's hex dump of both chunks
};

enum class message : std::uint8_t {
    // The updater's start and identification.
    build_stamp,
    driver_init_err,
    device_open_failed,
    get_product_string_err,
    current_product,
    get_time_stamp_err,
    old_compile,
    // Driver binding.
    load_lib_err,
    no_ini_found,
    api_version,
    // Vendor commands.
    set_addr_err,
    erase_err,
    write_buf_err,
    read_nor_err,
    read_fw_err,
    read_status_err,
    // Image.
    fw_file_not_exist,
    open_file_err,
    fw_not_match,
    fw_same,
    find_code_err,
    code_offset,
    find_code_end_err,
    code_end_offset,
    malloc_failed,
    image_read_err,
    // Echo test and update sequence.
    start_band_width,
    band_width_failed,
    stop_playback,
    band_width_unsupported,
    band_width_ok,
    update_init_error,
    update_err,
    before_program,
    // Programming.
    start_program,
    program_addr_error,
    program_error,
    read_finish_err,
    program_finish_err,
    program_success,
    // Verification and its dump.
    start_verify,
    read_back_err,
    verify_index,
    verify_err,
    verify_ok,
    dump_heading,
    dump_rule,
    dump_address,
    dump_byte,
    dump_gap,
    dump_char,
    dump_line_end,
    dump_separator,
};

struct message_entry {
    message id;
    message_kind kind;
    const char* text;
};

inline constexpr std::array<message_entry, 53> message_catalogue = {{
    {message::build_stamp, message_kind::information, "****program compile date:%s %s****\n"},
    {message::driver_init_err, message_kind::error, "init err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::device_open_failed, message_kind::error, "device open failed." GBK_ARROW "_" GBK_ARROW "\n"},
    {message::get_product_string_err, message_kind::error, "get product string err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::current_product, message_kind::information, "cur connect product:%s\n"},
    {message::get_time_stamp_err, message_kind::error, "get time stamp err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::old_compile, message_kind::information, "old compile:%.*s\n"},
    {message::load_lib_err, message_kind::error, "load lib err\n"},
    {message::no_ini_found, message_kind::error, "no ini found\n"},
    {message::api_version, message_kind::information, "api version:%d.%d\n"},
    {message::set_addr_err, message_kind::error, "set addr err\n"},
    {message::erase_err, message_kind::error, "sauac_dev_erase err\n"},
    // Also the program-page command's: the device knows both as the write path.
    {message::write_buf_err, message_kind::error, "sauac_dev_write_buf err\n"},
    {message::read_nor_err, message_kind::error, "sauac_dev_read_nor err\n"},
    // No line end: the caller's message continues the line.
    {message::read_fw_err, message_kind::error, "sauac_dev_read_fw err"},
    {message::read_status_err, message_kind::error, "read status err\n"},
    {message::fw_file_not_exist, message_kind::error, "fw file not exist" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::open_file_err, message_kind::error, "open file err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::fw_not_match, message_kind::error, "fw didn't match product" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::fw_same, message_kind::information, "fw is the same\n"},
    {message::find_code_err, message_kind::error, "find code err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::code_offset, message_kind::information, "code offset:0x%x\n"},
    {message::find_code_end_err, message_kind::error, "find code end err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::code_end_offset, message_kind::information, "code end offset:0x%x\n"},
    {message::malloc_failed, message_kind::error, "malloc failed\n"},
    {message::image_read_err, message_kind::error, "read fw err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::start_band_width, message_kind::information, "start band width test...\n"},
    {message::band_width_failed, message_kind::error, "band width test failed\n"},
    {message::stop_playback, message_kind::error, "please stop playback before update fw" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::band_width_unsupported, message_kind::information, "not support band width test.\n"},
    {message::band_width_ok, message_kind::information, "band width test ok.\n"},
    {message::update_init_error, message_kind::error, "init error.\n"},
    {message::update_err, message_kind::error, "update err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::before_program, message_kind::information, "before program\n"},
    {message::start_program, message_kind::information, "start program...\n"},
    {message::program_addr_error, message_kind::error, "fw program addr error\n"},
    {message::program_error, message_kind::error, "fw program error\n"},
    {message::read_finish_err, message_kind::error, "read finish err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::program_finish_err, message_kind::error, "program finish err " GBK_ARROW "_" GBK_ARROW "ret:%d\n"},
    {message::program_success, message_kind::information, "program success. ^_^\n"},
    {message::start_verify, message_kind::information, "read back to verify...\n"},
    {message::read_back_err, message_kind::error, "read back err" GBK_ARROW "_" GBK_ARROW "\n"},
    {message::verify_index, message_kind::error, "verify index:%d\n"},
    {message::verify_err, message_kind::error, "verify err" GBK_ARROW "_" GBK_ARROW " code_size:%d\n"},
    {message::verify_ok, message_kind::information, "program verify ok ^_^\n"},
    {message::dump_heading, message_kind::dump,
     " ADDRESS  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 0123456789ABCDEF\n"},
    {message::dump_rule, message_kind::dump,
     "========= ----------------------------------------------- ----------------\n"},
    {message::dump_address, message_kind::dump, "%08X  "},
    {message::dump_byte, message_kind::dump, "%02X "},
    {message::dump_gap, message_kind::dump, "   "},
    {message::dump_char, message_kind::dump, "%c"},
    {message::dump_line_end, message_kind::dump, "\n"},
    {message::dump_separator, message_kind::dump, "\n---------\n"},
}};

[[nodiscard]] constexpr bool catalogue_in_order()
{
    for (std::size_t i = 0; i < message_catalogue.size(); ++i)
        if (static_cast<std::size_t>(message_catalogue[i].id) != i)
            return false;
    return true;
}
static_assert(catalogue_in_order(), "the catalogue lists the messages in their order");
static_assert(static_cast<std::size_t>(message::dump_separator) + 1 == message_catalogue.size(), "every message");

[[nodiscard]] constexpr const message_entry& message_of(message id)
{
    return message_catalogue[static_cast<std::size_t>(id)];
}

// A message's text without the arrow decoration ("→_→", "^_^") and without
// its line end, for front ends that show it in their own words.
[[nodiscard]] std::string message_plain(const std::string& rendered);
