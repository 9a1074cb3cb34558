// Arbitrary bytes into a server session: the session loop reads frames from an in-memory
// connection, processes and answers them until the input runs out.
#include <cstdint>
#include <cstring>
#include <vector>
#include "../TVarnoLibComm/ComunicaTestUtil.h"
#include "TVarnoConexBase.h"

namespace {
class EchoServer : public TVarnoConexServerBase {
public:
    VNError ProcessaMessageFromClient(TVarnoConexServerBaseDataClient *, TVarnoComunicaMessageHeader *m,
                                      TVarnoMemory *in, TVarnoMemory *out) override
    {
        out->AddMemory(in);
        return m->Comando & 1 ? 87 : 0;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EchoServer server;
    server.Connected.store(1);
    MemConex conn;
    conn.TO_WaitFirst = -1;
    conn.TO_WaitNext = -1;
    if (size) conn.In.assign(data, data + size);
    // the first byte picks how the bytes arrive: whole or in small pieces
    conn.Chunk = size ? (data[0] % 4) * 3 : 0;
    (void)server.FuncClientProcessa(&conn);  // any result will do: crashes and leaks are sought
    server.Connected.store(0);
    return 0;
}
