/*
 * Recording test doubles for the input and clipboard interfaces: tests set the public fields to
 * shape behaviour, run the code under test, then read what was recorded.
 */
#pragma once

// Recording stand-ins for the platform seams.

#include <optional>
#include <string>
#include <vector>

#include "harborvale/platform/clipboard.hpp"
#include "harborvale/platform/input.hpp"

namespace harborvale::platform::testing {

class RecordingInputSink final : public InputSink {
 public:
  explicit RecordingInputSink(ScreenSize size = {1920, 1080}) : size(size) {}

  ScreenSize primary_screen_size() override { return size; }

  bool send(const InputRecord& record) override {
    // With accept_count 2, the first two records are kept and the third and later return false
    // without being stored; left unset, every record is accepted.
    if (accept_count && records.size() >= *accept_count) return false;
    records.push_back(record);
    return true;
  }

  ScreenSize size;
  std::vector<InputRecord> records;
  std::optional<std::size_t> accept_count;  // refuse every record after this many
};

class FakeClipboard final : public ClipboardFacility {
 public:
  std::expected<std::optional<std::string>, std::string> read_text() override {
    if (read_error) return std::unexpected(*read_error);
    return content;
  }
  std::expected<void, std::string> write_text(std::string text) override {
    if (write_error) return std::unexpected(*write_error);
    // writes keeps each accepted text in order while content holds only the last, which read_text
    // then returns; a set write_error changes neither.
    writes.push_back(text);
    content = std::move(text);
    return {};
  }

  std::optional<std::string> content;
  std::vector<std::string> writes;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
};

}  // namespace harborvale::platform::testing
