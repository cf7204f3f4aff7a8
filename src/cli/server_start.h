#pragma once
// The steps of the language-model mode that come before the server runs: the
// port option, the model id and the memory-map warm-up.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct GgufFile;

// The value after "--server": one optional "+" then decimal digits up to
// 65535; anything else (or no value) gives 18081.
std::uint16_t parse_server_port(const std::vector<std::string>& args);

// The file stem of the model path, or "velmor" when the path has no last
// component.
std::string model_id_from_path(std::string_view path);

// Touches every page of the tensors, in file order, until more than 20 GiB are
// counted, then writes the report line to standard error. A tensor of unknown
// type or outside the map ends the walk without a report.
void mmap_warmup(std::shared_ptr<const GgufFile> file);

// Starts mmap_warmup on a detached thread ("failed to spawn thread" is fatal).
void start_mmap_warmup(std::shared_ptr<const GgufFile> file);

}  // namespace velmor
