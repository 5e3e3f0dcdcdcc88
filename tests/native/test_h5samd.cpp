/*
 * Tests the h5samd format through save_h5samd and read_h5samd, and the conversion of h5sam scans
 * into one h5samd. Datasets are built in memory, or written as small scans by write_scan, then
 * read back and compared field by field or inspected directly with the HDF5 C++ API. Path and
 * argument checks must run before any file is made. Damaged items must give messages that name the
 * reader and the path. A conversion whose input changes between planning and writing must leave
 * the previous output whole. The last test checks that saved and converted matrices use a chunk
 * layout that read_chunks_directly accepts.
 */
#include <H5Cpp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "check.hpp"
#include "io/convert.hpp"
#include "io/h5sam.hpp"
#include "io/h5samd.hpp"
#include "io/hdf5/chunk_io.hpp"
#include "temp_files.hpp"

using namespace native_tests;
using namespace ondavex;

namespace {

array2d<float> counting_matrix(std::uint64_t rows, std::uint64_t cols, float first) {
    array2d<float> m(rows, cols);
    // Values start at first and rise by 0.5 per element in row-major order, so every entry is
    // distinct and exact in float at the sizes used here.
    for (std::size_t i = 0; i < m.size(); ++i) m.data()[i] = first + static_cast<float>(i) * 0.5f;
    return m;
}

sam_dataset small_dataset() {
    sam_dataset ds;
    ds.X = counting_matrix(5, 3, -4.0f);
    // Five label values for the five rows of X, one of them -1, with three names.
    ds.labels = sam_labels({0, 1, 1, 2, -1}, {"healthy", "abc", "defghij"});
    // Cube shapes 1 x 2 and 1 x 3 give 2 + 3 = 5 A-scans, the rows of X; scanlens 3 and 2 stay
    // within its 3 columns.
    ds.cube_shapes = {{1, 2}, {1, 3}};
    ds.cube_resolutions = {2.5, 1.0};
    ds.scanlens = {3, 2};
    ds.pad_value = 7.0f;
    ds.Z = counting_matrix(5, 2, 1.0f);
    ds.V = counting_matrix(3, 4, 9.0f);  // rows are not compared with X
    // Split indices, pad value and the shuffled flag are set so the round trip can show that they
    // are not kept.
    ds.train_indices = {1};
    ds.test_indices = {0, 2};
    ds.shuffled = true;
    return ds;
}

bool same(const array2d<float>& a, const array2d<float>& b) {
    // Shape is compared too, since a 2 x 3 and a 3 x 2 matrix can hold equal storage.
    return a.rows == b.rows && a.cols == b.cols && a.storage() == b.storage();
}

bool exists(const std::string& path) {
    struct stat info {};
    // A successful stat is enough to count the path as present.
    return ::stat(path.c_str(), &info) == 0;
}

H5D_layout_t layout_of(const std::string& path, const std::string& name) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    // The layout comes from the dataset's creation property list, which tells chunked from
    // contiguous storage.
    return file.openDataSet(name).getCreatePlist().getLayout();
}

void write_scan(const std::string& path, std::uint64_t nlines, std::uint64_t cols, std::uint64_t scanlen,
                const sam_labels& labels) {
    array2d<std::int8_t> data(nlines * cols, scanlen);
    // 37 shares no factor with 256, so i * 37 % 256 - 128 runs through every int8 value once in
    // each 256 elements.
    for (std::size_t i = 0; i < data.size(); ++i) data.data()[i] = static_cast<std::int8_t>(i * 37 % 256 - 128);
    sam_header h;
    h.nlines = static_cast<std::int64_t>(nlines);
    h.scanspline = static_cast<std::int64_t>(cols);
    h.scanlen = static_cast<std::int64_t>(scanlen);
    h.samplerate = 100.0;
    // Resolution is 1.5 times the scan length, so scans of 10 and 8 samples give the 15 and 12
    // checked in the conversion test.
    h.resolution = 1.5 * static_cast<double>(scanlen);
    write_h5sam(path, data, h, labels, std::nullopt);
}

}  // namespace

static registrar h5samd_roundtrip("h5samd round trip keeps the stored fields and resets the rest", [] {
    const std::string path = temp_path("roundtrip.h5samd");
    const sam_dataset ds = small_dataset();
    save_h5samd(path, ds);
    const sam_dataset back = read_h5samd(path);
    check(same(back.X, ds.X), "X");
    check(back.labels && back.labels->labels == ds.labels->labels, "label values");
    check(back.labels->label_names == ds.labels->label_names, "label names");
    check(back.cube_shapes == ds.cube_shapes && back.cube_resolutions == ds.cube_resolutions, "cube geometry");
    check(back.scanlens == ds.scanlens && !back.unsupervised, "scanlens, flag");
    check(back.Z && same(*back.Z, *ds.Z) && back.V && same(*back.V, *ds.V), "Z and V");
    // pad_value, shuffled and test_indices come back as 0, false and empty.
    check(back.pad_value == 0.0f && !back.shuffled && back.test_indices.empty(), "unstored fields reset");
    // train_indices is rebuilt as every row, 0 to 4, not the saved {1}.
    check(back.train_indices == std::vector<std::int64_t>({0, 1, 2, 3, 4}), "every row for training");
    check(entries_in_folder_of(path) == 1, "no temporary left");
    remove_with_folder(path);
});

static registrar h5samd_unsupervised("an unsupervised dataset stores -1 labels and loads without labels", [] {
    const std::string path = temp_path("unsupervised.h5samd");
    sam_dataset ds = small_dataset();
    ds.labels.reset();
    ds.unsupervised = true;
    ds.Z.reset();
    save_h5samd(path, ds);
    {
        // Opened with HDF5 directly: with no labels given, the labels dataset still holds one -1
        // per row of X.
        H5::H5File file(path, H5F_ACC_RDONLY);
        H5::DataSet labels = file.openDataSet("labels");
        std::vector<std::int8_t> values(5, 0);
        labels.read(values.data(), H5::PredType::NATIVE_INT8);
        check(values == std::vector<std::int8_t>(5, -1), "-1 per row");
        check(file.openDataSet("label_names").getSpace().getSimpleExtentNpoints() == 0, "no names");
        // An absent Z is not written at all, while V is.
        check(!file.nameExists("Z") && file.nameExists("V"), "only present matrices");
    }
    const sam_dataset back = read_h5samd(path);
    check(back.unsupervised && !back.labels && !back.Z && back.V, "labels and Z absent");
    remove_with_folder(path);
});

static registrar h5samd_paths("h5samd paths must end with .h5samd exactly", [] {
    const std::string folder_file = temp_path("x");
    // The folder is temp_path's result up to and including its last slash.
    const std::string folder = folder_file.substr(0, folder_file.find_last_of('/') + 1);
    // A wrong extension, wrong case, no stem, a trailing suffix, no extension and .h5samd used as
    // a folder name are all refused.
    for (const char* name : {"x.h5sam", "x.H5SAMD", ".h5samd", "x.h5samd.bak", "x", "x.h5samd/y"}) {
        const std::string path = folder + name;
        check_throws<std::invalid_argument>([&] { save_h5samd(path, small_dataset()); },
                                            "Path must end with .h5samd");
        // read_h5samd gives the path error rather than a missing-file error, so its check comes
        // before opening.
        check_throws<std::invalid_argument>([&] { read_h5samd(path); }, "Path must end with .h5samd");
    }
    // Zero entries: neither call created a file or a temporary in the folder.
    check(entries_in_folder_of(folder_file) == 0, "nothing created");
    remove_with_folder(folder_file);
});

static registrar h5samd_empty_matrices("zero-sized matrices are stored unchunked", [] {
    const std::string path = temp_path("empty.h5samd");
    // Shapes with zero rows, zero columns and both; Z takes the transposed shape, so each case
    // covers the other emptiness too.
    for (const auto& [rows, cols] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {3, 0}, {0, 0}}) {
        sam_dataset ds;
        ds.X = array2d<float>(rows, cols);
        ds.Z = array2d<float>(cols, rows);
        ds.unsupervised = true;
        if (rows > 0) {  // one cube of rows x 1 A-scans of no sample
            ds.cube_shapes = {{static_cast<std::int32_t>(rows), 1}};
            ds.cube_resolutions = {1.0};
            // In the 3 x 0 case the scan length is 0, matching the zero columns of X.
            ds.scanlens = {static_cast<std::int32_t>(cols)};
        }
        save_h5samd(path, ds);
        check(layout_of(path, "X") == H5D_CONTIGUOUS && layout_of(path, "Z") == H5D_CONTIGUOUS, "contiguous");
        const sam_dataset back = read_h5samd(path);
        check(back.X.rows == rows && back.X.cols == cols && back.Z->rows == cols, "shapes kept");
        // One training index per row, so none when X has no rows.
        check(back.train_indices.size() == rows, "one index per row");
    }
    remove_with_folder(path);
});

static registrar h5samd_missing("reading a missing file names the operation and path", [] {
    const std::string path = temp_path("missing.h5samd");
    try {
        read_h5samd(path);
        check(false, "must fail");
    } catch (const std::runtime_error& e) {
        // rfind at position 0 can only match at the start, so this checks that the message begins
        // with the operation and path.
        check(std::string(e.what()).rfind("read_h5samd(" + path + "): ", 0) == 0, e.what());
    }
    remove_with_folder(path);
});

static registrar h5samd_bad_items("items that do not fit their buffers are refused", [] {
    const std::string path = temp_path("bad.h5samd");
    // Each call truncates the file and writes one int32 item of the given dims filled with zeros,
    // plus an empty 0 x 0 X unless X is the item under test.
    const auto write_item = [&](const std::string& name, const std::vector<hsize_t>& dims) {
        H5::H5File file(path, H5F_ACC_TRUNC);
        const hsize_t empty[2] = {0, 0};
        if (name != "X") file.createDataSet("X", H5::PredType::NATIVE_FLOAT, H5::DataSpace(2, empty)).close();
        // 64 zeros cover the largest item written here, 2 x 2 x 2.
        std::vector<std::int32_t> zeros(64, 0);
        H5::DataSet d = file.createDataSet(name, H5::PredType::NATIVE_INT32,
                                           H5::DataSpace(static_cast<int>(dims.size()), dims.data()));
        d.write(zeros.data(), H5::PredType::NATIVE_INT32);
    };
    const std::string prefix = "read_h5samd(" + path + "): ";
    write_item("cube_shapes", {2, 3});
    check_throws<std::runtime_error>([&] { read_h5samd(path); }, prefix + "'cube_shapes' dataset must have 2 columns");
    // A 1-D cube_shapes of 4 values is refused for its rank, not for its count.
    write_item("cube_shapes", {4});
    check_throws<std::runtime_error>([&] { read_h5samd(path); }, prefix + "'cube_shapes' dataset must be 2-D");
    write_item("unsupervised", {2});
    check_throws<std::runtime_error>([&] { read_h5samd(path); }, prefix + "'unsupervised' dataset must hold a single value");
    // Both two values and no value fail the single-value rule for unsupervised.
    write_item("unsupervised", {0});
    check_throws<std::runtime_error>([&] { read_h5samd(path); }, prefix + "'unsupervised' dataset must hold a single value");
    // A 3-D X is refused by the generic 2-D check, whose message does not name the item.
    write_item("X", {2, 2, 2});
    check_throws<std::runtime_error>([&] { read_h5samd(path); }, prefix + "expected a 2-D dataset");
    remove_with_folder(path);
});

static registrar convert_streams("conversion pads, merges and records each input", [] {
    const std::string a = temp_path("a.h5sam"), b = temp_path("b.h5sam"), out = temp_path("out.h5samd");
    // Scan a has 2 x 3 = 6 A-scans of 10 samples, scan b 4 x 5 = 20 A-scans of 8 samples.
    write_scan(a, 2, 3, 10, sam_labels({0, 1, 1, 0, 0, 1}, {"healthy", "crack"}));
    write_scan(b, 4, 5, 8, sam_labels::create_unlabeled(20));
    // -1 pads the columns beyond a scan's own length; std::nullopt leaves supervision to follow
    // from the inputs.
    convert_h5sam_to_h5samd({a, b}, out, -1.0f, std::nullopt);
    const sam_dataset ds = read_h5samd(out);
    const h5sam_contents second = read_h5sam(b);
    // 6 + 20 = 26 rows, as wide as the longest scan, 10.
    check(ds.X.rows == 26 && ds.X.cols == 10, "X shape");
    // Row 6 is b's first A-scan: columns 0 to 7 copy it and columns 8 and 9 hold the pad; row 25,
    // b's last, is padded too.
    check(ds.X(6, 7) == static_cast<float>(second.data(0, 7)) && ds.X(6, 8) == -1.0f && ds.X(25, 9) == -1.0f,
          "padded rows of the shorter input");
    check(ds.X(5, 9) == static_cast<float>(read_h5sam(a).data(5, 9)), "first input unpadded");
    check(ds.unsupervised && !ds.labels, "an unlabeled input makes it unsupervised");
    check(ds.scanlens == std::vector<std::int32_t>({10, 8}), "scanlens");
    check((ds.cube_shapes == cube_shape_list{{2, 3}, {4, 5}}), "cube shapes");
    check(ds.cube_resolutions == std::vector<double>({15.0, 12.0}), "resolutions");
    check(entries_in_folder_of(out) == 1, "no temporary left");
    for (const auto& p : {a, b, out}) remove_with_folder(p);
});

static registrar convert_checks("conversion checks run before any file is touched", [] {
    const std::string a = temp_path("a.h5sam"), out = temp_path("out.h5samd");
    write_scan(a, 1, 2, 4, sam_labels::create_unlabeled(2));
    // The output path is checked first: a .h5sam output is refused even though no inputs are
    // given.
    check_throws<std::invalid_argument>([&] { convert_h5sam_to_h5samd({}, a, 0.0f, std::nullopt); },
                                        "Output path must end with .h5samd");
    check_throws<std::invalid_argument>([&] { convert_h5sam_to_h5samd({}, out, 0.0f, std::nullopt); },
                                        "At least one input path is required.");
    // The input extension check is case sensitive and names the offending path, which need not
    // exist.
    check_throws<std::invalid_argument>([&] { convert_h5sam_to_h5samd({a, "x.H5SAM"}, out, 0.0f, std::nullopt); },
                                        "Input path must be a .h5sam file: x.H5SAM");
    // false asks for a supervised dataset, which the unlabeled cube 0 contradicts.
    check_throws<std::invalid_argument>(
        [&] { convert_h5sam_to_h5samd({a}, out, 0.0f, false); },
        "Cube 0 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure all cubes have labels.");
    check(!exists(out) && entries_in_folder_of(out) == 0, "no output, no temporary");
    for (const auto& p : {a, out}) remove_with_folder(p);
});

static registrar convert_changed_input("an input that changes between the passes is refused", [] {
    const std::string a = temp_path("a.h5sam"), out = temp_path("out.h5samd");
    write_scan(a, 2, 3, 10, sam_labels::create_unlabeled(6));
    // A first, good conversion makes an output that the failed writes below must not disturb.
    convert_h5sam_to_h5samd({a}, out, 0.0f, std::nullopt);
    const sam_dataset before = read_h5samd(out);
    for (const std::uint64_t nlines : {3, 1}) {  // more rows than planned would write past X
        // The plan is made from the 2-line scan, and then the scan is rewritten with another line
        // count before writing.
        const conversion_plan plan = plan_conversion({a}, std::nullopt);
        write_scan(a, nlines, 3, 10, sam_labels::create_unlabeled(nlines * 3));
        check_throws<std::runtime_error>(
            [&] { write_conversion(plan, out, 0.0f); },
            "convert_h5sam_to_h5samd(" + out + "): input changed during the conversion: " + a);
        // a gets back its planned shape for the next round.
        write_scan(a, 2, 3, 10, sam_labels::create_unlabeled(6));
    }
    check(same(read_h5samd(out).X, before.X) && entries_in_folder_of(out) == 1, "old output whole, no temporary");
    for (const auto& p : {a, out}) remove_with_folder(p);
});

// Saved and converted matrices are float32 chunked by whole rows with
// deflate alone: loading decodes their chunks in parallel, not through
// HDF5's pipeline.
static registrar h5samd_direct_reads("saved and converted X take the direct chunk path", [] {
    const std::string a = temp_path("a.h5sam"), b = temp_path("b.h5sam");
    const std::string saved = temp_path("saved.h5samd"), converted = temp_path("converted.h5samd");
    // Scan a gives 30 x 40 = 1200 rows of 1000 samples and b gives 100 rows of 900, so X is 1300 x
    // 1000 with b padded by zeros.
    write_scan(a, 30, 40, 1000, sam_labels::create_unlabeled(1200));
    write_scan(b, 10, 10, 900, sam_labels::create_unlabeled(100));
    convert_h5sam_to_h5samd({a, b}, converted, 0.0f, std::nullopt);
    sam_dataset ds = read_h5samd(converted);
    // A 700-row Z makes save_h5samd write a second large matrix.
    ds.Z = counting_matrix(700, 1000, 0.0f);
    save_h5samd(saved, ds);
    for (const auto& [path, name, rows] : std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
             {converted, "X", 1300}, {saved, "X", 1300}, {saved, "Z", 700}}) {
        H5::H5File file(path, H5F_ACC_RDONLY);
        H5::DataSet dataset = file.openDataSet(name);
        hsize_t chunk[2] = {0, 0};
        // 262 rows of 1000 float32 values are 1048000 bytes, the most whole rows that fit in 1
        // MiB; getChunk returns the chunk rank, 2.
        check(dataset.getCreatePlist().getChunk(2, chunk) == 2 && chunk[0] == 262 && chunk[1] == 1000,
              "chunks of 262 whole rows");
        array2d<float> direct(rows, 1000);
        // read_chunks_directly reports whether it decoded the chunks itself; the result must then
        // equal X as read by read_h5samd, or the saved Z.
        check(read_chunks_directly(dataset, H5::PredType::NATIVE_FLOAT, direct.data()), "direct path taken");
        check(same(direct, name == "X" ? ds.X : *ds.Z), "values");
    }
    for (const auto& p : {a, b, saved, converted}) remove_with_folder(p);
});
