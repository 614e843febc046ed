#include "support/zip_builder.h"

#include <zip.h>

#include <memory>

#include <gtest/gtest.h>

namespace virelune::testing {

namespace {

struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  ASSERT_NE(archive, nullptr) << "zip_open " << path << " failed: " << error;
  for (const ZipItem& item : items) {
    if (!item.name.empty() && item.name.back() == '/') {
      ASSERT_GE(zip_dir_add(archive.get(), item.name.c_str(), ZIP_FL_ENC_RAW), 0) << item.name;
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive.get(), item.data.data(), item.data.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index =
        zip_file_add(archive.get(), item.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) zip_source_free(source);
    ASSERT_GE(index, 0) << item.name << ": " << zip_strerror(archive.get());
    ASSERT_EQ(zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                       item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
              0);
  }
  // zip_close writes the archive; the buffers above must live until then.
  ASSERT_EQ(zip_close(archive.get()), 0) << zip_strerror(archive.get());
  (void)archive.release();
}

}  // namespace virelune::testing
