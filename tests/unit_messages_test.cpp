// Every console text of the converter, held against its readable form.
#include <gtest/gtest.h>

#include <string>

#include "converter/messages.h"
#include "tests/sjis.h"

namespace {

// One row per console text: the Shift-JIS bytes, the same text as this source file spells it, and
// the length the bytes must have, counting newlines. For the first row that is 2 newlines, 3 ASCII
// bytes for "CT ", 15 two-byte characters and a final newline: 36.
struct TextCase {
    const char* name;
    std::string bytes;
    const char* readable;
    int byteCount;  // -1 where no count is documented
};

}  // namespace

TEST(ConverterTexts, ShiftJisBytesDecodeToTheReadableText) {
    const TextCase cases[] = {
        {"loaded", VX_TEXT_LOADED, "\n\nCT データの読み込みが完了しました\n", 36},
        {"interpolated", VX_TEXT_INTERPOLATED, "CT データの補完作業が完了しました\n", 34},
        {"reduced", VX_TEXT_REDUCED, "CT データの変換作業が完了しました\n", 34},
        {"usage download", VX_USAGE_DOWNLOAD,
         "\n\tThe Stanford volume data archive からCTデータをダウンロードします。\n", 70},
        {"usage unpack", VX_USAGE_UNPACK,
         "\tアーカイバーを展開（解凍）します。 ディレクトリ CThead が作成されます。\n", 73},
        {"usage example", VX_USAGE_EXAMPLE, "\t通常使用ではこのディレクトリを指定します。 %s CThead\n", -1},
        {"no comment", VX_TEXT_NO_COMMENT,
         "Voxel データに埋め込むコメントファイル'%s'は、見つかりませんでした。\n", -1},
        {"comment", VX_TEXT_COMMENT, "コメントファイル '%s:%d Byte' があります。\n", -1},
        {"usage line", VX_USAGE_LINE, "\nusage: %s input_raw_data_dir [output_voxel_file]\n", -1},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vxUtf8(c.bytes), c.readable);
        // Encoding back pins the exact bytes, which decoding alone would not if two byte sequences
        // gave the same text.
        EXPECT_EQ(c.bytes, vxSjis(c.readable));
        // Skipped at -1, where the two conversions are the whole check.
        if (c.byteCount >= 0) {
            EXPECT_EQ(static_cast<int>(c.bytes.size()), c.byteCount);
        }
    }
}
