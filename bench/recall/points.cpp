// Unit vectors shaped like text embeddings, for bench/recall: points on a random subspace of low
// dimension (the same subspace for every call with the same basis seed) plus a little isotropic
// noise, normalised; or, with intrinsic dimension 0, uniform directions (the worst case for an
// approximate index). Gaussian components throughout.
//
//   points vectors COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED
//       one vector literal per line ("%.6f" components)
//   points rows COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED
//       COPY text rows for kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata,
//       embedding): collection "bench", visible to the user "bench", metadata "tag" = row % 100
//       (a filter on one tag keeps 1 % of the rows), content "chunk <row> term<row % 1000>"
#include <cmath>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 || (std::strcmp(argv[1], "vectors") != 0 && std::strcmp(argv[1], "rows") != 0)) {
    std::fprintf(stderr, "usage: points vectors|rows COUNT DIM INTRINSIC NOISE BASIS_SEED POINT_SEED\n");
    return 2;
  }
  const bool rows = std::strcmp(argv[1], "rows") == 0;
  const long count = std::atol(argv[2]);
  const Shape shape{std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5])};
  Generator generator(shape, static_cast<unsigned>(std::atol(argv[6])), static_cast<unsigned>(std::atol(argv[7])));
  std::string line;
  for (long n = 0; n < count; ++n) {
    line.clear();
    if (rows) {
      char head[256];
      const long id = n + 1;
      line.append(head, static_cast<std::size_t>(std::snprintf(
                            head, sizeof head,
                            "00000000-0000-4000-8000-%012ld\t00000000-0000-4000-9000-%012ld\t0\tbench\tchunk %ld term%ld\t"
                            "{\"collection\": \"bench\", \"permissions\": {\"users\": [\"bench\"]}, \"tag\": %ld}\t",
                            id, id, id, id % 1000, id % 100)));
    }
    writeVector(line, generator.next());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
