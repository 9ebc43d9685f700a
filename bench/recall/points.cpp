// Unit vectors shaped like text embeddings, for bench/recall: points on a random subspace of low
// dimension (the same subspace for every call with the same basis seed) plus a little isotropic
// noise, normalised; or, with intrinsic dimension 0, uniform directions (the worst case for an
// approximate index). Gaussian components throughout.
//
//   points vectors COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED
//       one vector literal per line ("%.6f" components)
//   points rows COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED FIRST_ROW
//       rows FIRST_ROW to FIRST_ROW + COUNT - 1 for COPY kb_doc_chunks (id, doc_id, chunk_index,
//       collection, content, metadata, embedding) FROM STDIN (FORMAT binary): collection "bench",
//       visible to the user "bench", metadata "tag" = row % 100, "tag_1000" = row % 1000 and
//       "tag_10000" = row % 10000 (a filter on one value keeps 1 %, 0.1 % or 0.01 % of the rows), content "chunk <row> term<row % 1000>". Binary, so that the server neither
//       parses 1024 numbers per row nor the generator prints them: at a million rows the text
//       form was most of the load's time.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Shape {
  int dim;
  int intrinsic;  // 0: uniform directions
  double noise;   // standard deviation of the isotropic part, relative to the subspace part
};

class Generator {
 public:
  Generator(Shape shape, unsigned basisSeed, unsigned pointSeed) : shape_(shape), rng_(pointSeed) {
    std::mt19937_64 basisRng(basisSeed);
    std::normal_distribution<double> gauss;
    basis_.resize(static_cast<std::size_t>(shape.intrinsic) * shape.dim);
    for (double& b : basis_) b = gauss(basisRng) / std::sqrt(static_cast<double>(shape.intrinsic));
  }

  std::vector<double> next() {
    std::normal_distribution<double> gauss;
    std::vector<double> v(static_cast<std::size_t>(shape_.dim));
    if (shape_.intrinsic == 0) {
      for (double& x : v) x = gauss(rng_);
    } else {
      for (int k = 0; k < shape_.intrinsic; ++k) {
        const double z = gauss(rng_);
        const double* row = &basis_[static_cast<std::size_t>(k) * shape_.dim];
        for (int i = 0; i < shape_.dim; ++i) v[i] += z * row[i];
      }
      for (double& x : v) x += shape_.noise * gauss(rng_);  // the subspace part has variance 1 per component
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    norm = std::sqrt(norm);
    for (double& x : v) x /= norm;
    return v;
  }

 private:
  Shape shape_;
  std::vector<double> basis_;  // intrinsic rows of dim components
  std::mt19937_64 rng_;
};

void writeVector(std::string& out, const std::vector<double>& v) {
  char buf[32];
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.6f", v[i])));
  }
  out += ']';
}

// COPY's binary format: integers in network byte order, every field as its length and its bytes.
void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void putField(std::string& out, const std::string& bytes) {
  putBigEndian(out, bytes.size(), 4);
  out += bytes;
}

// A uuid whose last 48 bits are the row number, the 16 bits before them telling id from doc_id:
// 00000000-0000-4000-8000-<row in hex> and 00000000-0000-4000-9000-<row in hex>.
std::string uuidOf(long row, unsigned variant) {
  std::string bytes;
  putBigEndian(bytes, 0x0000000000004000ULL, 8);
  putBigEndian(bytes, (static_cast<std::uint64_t>(variant) << 48) | static_cast<std::uint64_t>(row), 8);
  return bytes;
}

void writeRow(std::string& out, long row, const std::vector<double>& v) {
  putBigEndian(out, 7, 2);  // fields
  putField(out, uuidOf(row, 0x8000));
  putField(out, uuidOf(row, 0x9000));
  std::string chunkIndex;
  putBigEndian(chunkIndex, 0, 8);
  putField(out, chunkIndex);
  putField(out, "bench");
  putField(out, "chunk " + std::to_string(row) + " term" + std::to_string(row % 1000));
  // jsonb's binary form: a version byte (1), then the text.
  putField(out, "\x01{\"collection\": \"bench\", \"permissions\": {\"users\": [\"bench\"]}, \"tag\": " +
                    std::to_string(row % 100) + ", \"tag_1000\": " + std::to_string(row % 1000) +
                    ", \"tag_10000\": " + std::to_string(row % 10000) + "}");
  // vector's binary form: the dimension and a reserved zero (int16 each), then float4 components.
  std::string embedding;
  putBigEndian(embedding, v.size(), 2);
  putBigEndian(embedding, 0, 2);
  for (double x : v) {
    const float f = static_cast<float>(x);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    putBigEndian(embedding, bits, 4);
  }
  putField(out, embedding);
}

}  // namespace

int main(int argc, char** argv) {
  const bool vectors = argc == 8 && std::strcmp(argv[1], "vectors") == 0;
  const bool rows = argc == 9 && std::strcmp(argv[1], "rows") == 0;
  if (!vectors && !rows) {
    std::fprintf(stderr,
                 "usage: points vectors COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED\n"
                 "       points rows COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED FIRST_ROW\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  const Shape shape{std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5])};
  Generator generator(shape, static_cast<unsigned>(std::atol(argv[6])), static_cast<unsigned>(std::atol(argv[7])));
  const long first = rows ? std::atol(argv[8]) : 0;
  std::string out;
  if (rows) {
    out.append("PGCOPY\n\377\r\n\0", 11);
    putBigEndian(out, 0, 4);  // flags
    putBigEndian(out, 0, 4);  // header extension length
  }
  for (long n = 0; n < count; ++n) {
    if (rows) {
      writeRow(out, first + n, generator.next());
    } else {
      writeVector(out, generator.next());
      out += '\n';
    }
    if (out.size() >= (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  if (rows) putBigEndian(out, 0xffff, 2);  // the trailer: -1 fields
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
