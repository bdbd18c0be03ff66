// The exact console texts the tools must write, built from their readable
// form, for the end-to-end tests.
#ifndef VXL_TESTS_CLI_EXPECT_H
#define VXL_TESTS_CLI_EXPECT_H

#include <string>

#include "tests/cli_harness.h"
#include "tests/sjis.h"

// "'<dir><sep>CThead.<i>'\r" for i = 1 .. upTo.
inline std::string vxProgress(const std::string& dir, int upTo) {
    std::string s;
    for (int i = 1; i <= upTo; ++i)
        s += "'" + dir + vxCli().separator + "CThead." + std::to_string(i) + "'\r";
    return s;
}

inline std::string vxSlicePathOf(const std::string& dir, int i) {
    return dir + vxCli().separator + "CThead." + std::to_string(i);
}

inline std::string vxPhaseTexts() {
    return vxSjis("\n\nCT データの読み込みが完了しました\n") +
           vxSjis("CT データの補完作業が完了しました\n") +
           vxSjis("CT データの変換作業が完了しました\n");
}

inline std::string vxNoCommentNotice() {
    return vxSjis("Voxel データに埋め込むコメントファイル'massage.html'は、見つかりませんでした。\n");
}

inline std::string vxCommentNotice(long long length) {
    return vxSjis("コメントファイル 'massage.html:" + std::to_string(length) + " Byte' があります。\n");
}

// Standard output of a whole run that reached the writer.
inline std::string vxRunStdout(const std::string& dir, const std::string& notice) {
    return vxProgress(dir, 113) + vxPhaseTexts() + notice;
}

inline std::string vxConverterUsage(const std::string& program) {
    return "\nusage: " + program + " input_raw_data_dir [output_voxel_file]\n" +
           vxSjis("\n\tThe Stanford volume data archive からCTデータをダウンロードします。\n") +
           "\thttp://graphics.stanford.edu/data/voldata/CThead.tar.gz\n" +
           vxSjis("\tアーカイバーを展開（解凍）します。 ディレクトリ CThead が作成されます。\n") +
           vxSjis("\t通常使用ではこのディレクトリを指定します。 ") + program + " CThead\n";
}

inline std::string vxFileError(const std::string& path, const char* what) {
    return "'" + path + "' " + what + ".\n";
}

// The program name a tool printed after `lead` (argv[0] as the runner passed
// it), so a usage text can be checked whole whatever the runner made of it.
inline std::string vxProgramNameAfter(const std::string& text, const std::string& lead, char end) {
    if (text.compare(0, lead.size(), lead) != 0)
        return "";
    const std::size_t stop = text.find(end, lead.size());
    return stop == std::string::npos ? "" : text.substr(lead.size(), stop - lead.size());
}

#endif
