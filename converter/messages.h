// The converter's console texts. The Japanese ones are Shift_JIS (code page
// 932) bytes, written as they are on every platform; the readable text stands
// above each. A literal is split where a hex escape would swallow the next
// letter.
#ifndef VXL_CONVERTER_MESSAGES_H
#define VXL_CONVERTER_MESSAGES_H

// Where users get the CThead archive.
constexpr char VX_ARCHIVE_URL[] = "http://graphics.stanford.edu/data/voldata/CThead.tar.gz";

constexpr char VX_DEFAULT_OUTPUT[] = "CThead.vxl";
constexpr char VX_COMMENT_FILE[] = "massage.html";

// "\nusage: %s input_raw_data_dir [output_voxel_file]\n"
constexpr char VX_USAGE_LINE[] = "\nusage: %s input_raw_data_dir [output_voxel_file]\n";

// "\n\tThe Stanford volume data archive からCTデータをダウンロードします。\n" (70 bytes)
constexpr char VX_USAGE_DOWNLOAD[] =
    "\n\tThe Stanford volume data archive \x82\xA9\x82\xE7" "CT\x83" "f\x81[\x83^\x82\xF0"
    "\x83_\x83" "E\x83\x93\x83\x8D\x81[\x83h\x82\xB5\x82\xDC\x82\xB7\x81" "B\n";

// "\tアーカイバーを展開（解凍）します。 ディレクトリ CThead が作成されます。\n" (73 bytes)
constexpr char VX_USAGE_UNPACK[] =
    "\t\x83" "A\x81[\x83J\x83" "C\x83o\x81[\x82\xF0\x93W\x8AJ\x81i\x89\xF0\x93\x80\x81j"
    "\x82\xB5\x82\xDC\x82\xB7\x81" "B \x83" "f\x83" "B\x83\x8C\x83N\x83g\x83\x8A CThead "
    "\x82\xAA\x8D\xEC\x90\xAC\x82\xB3\x82\xEA\x82\xDC\x82\xB7\x81" "B\n";

// "\t通常使用ではこのディレクトリを指定します。 %s CThead\n"
constexpr char VX_USAGE_EXAMPLE[] =
    "\t\x92\xCA\x8F\xED\x8Eg\x97p\x82\xC5\x82\xCD\x82\xB1\x82\xCC\x83" "f\x83" "B\x83\x8C"
    "\x83N\x83g\x83\x8A\x82\xF0\x8Ew\x92\xE8\x82\xB5\x82\xDC\x82\xB7\x81" "B %s CThead\n";

// "\n\nCT データの読み込みが完了しました\n" (36 bytes)
constexpr char VX_TEXT_LOADED[] =
    "\n\nCT \x83" "f\x81[\x83^\x82\xCC\x93\xC7\x82\xDD\x8D\x9E\x82\xDD\x82\xAA\x8A\xAE\x97\xB9"
    "\x82\xB5\x82\xDC\x82\xB5\x82\xBD\n";

// "CT データの補完作業が完了しました\n" (34 bytes)
constexpr char VX_TEXT_INTERPOLATED[] =
    "CT \x83" "f\x81[\x83^\x82\xCC\x95\xE2\x8A\xAE\x8D\xEC\x8B\xC6\x82\xAA\x8A\xAE\x97\xB9"
    "\x82\xB5\x82\xDC\x82\xB5\x82\xBD\n";

// "CT データの変換作業が完了しました\n" (34 bytes)
constexpr char VX_TEXT_REDUCED[] =
    "CT \x83" "f\x81[\x83^\x82\xCC\x95\xCF\x8A\xB7\x8D\xEC\x8B\xC6\x82\xAA\x8A\xAE\x97\xB9"
    "\x82\xB5\x82\xDC\x82\xB5\x82\xBD\n";

// "Voxel データに埋め込むコメントファイル'%s'は、見つかりませんでした。\n"
constexpr char VX_TEXT_NO_COMMENT[] =
    "Voxel \x83" "f\x81[\x83^\x82\xC9\x96\x84\x82\xDF\x8D\x9E\x82\xDE\x83R\x83\x81\x83\x93"
    "\x83g\x83t\x83@\x83" "C\x83\x8B'%s'\x82\xCD\x81" "A\x8C\xA9\x82\xC2\x82\xA9\x82\xE8"
    "\x82\xDC\x82\xB9\x82\xF1\x82\xC5\x82\xB5\x82\xBD\x81" "B\n";

// "コメントファイル '%s:%d Byte' があります。\n"
constexpr char VX_TEXT_COMMENT[] =
    "\x83R\x83\x81\x83\x93\x83g\x83t\x83@\x83" "C\x83\x8B '%s:%d Byte' \x82\xAA\x82\xA0"
    "\x82\xE8\x82\xDC\x82\xB7\x81" "B\n";

// The comment's size does not fit the header's signed 32-bit vxSize.
constexpr char VX_TOO_LARGE[] = "is too large.\n";

// The output path names the comment file being embedded, or one of the input
// slices: writing it would destroy that file before it is read.
constexpr char VX_IS_OUTPUT[] = "is the output file.\n";

#endif
