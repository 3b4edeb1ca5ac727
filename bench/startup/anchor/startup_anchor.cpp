// The start-up benchmark's anchor: a bare Beast server that, like the
// program, writes where it listens into a file of its own (atomically) and
// answers on loopback until it is ended.
//
//   startup_anchor <info file>     writes {"url":"http://127.0.0.1:PORT"}
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "../../bare_http.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_anchor <info file>\n");
    return 2;
  }
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(boost::asio::socket_base::max_listen_connections);
  const std::string info = argv[1], partial = info + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << R"({"url":"http://127.0.0.1:)" << acceptor.local_endpoint().port() << R"("})";
    if (!out.flush()) return 1;
  }
  if (std::rename(partial.c_str(), info.c_str()) != 0) return 1;
  quorvel::bench::anchor_accept(acceptor, R"({"ok":true})");
  io.run();
  return 0;
}
