// Eight threads waiting on a condition variable with a time-out (as a
// thread pool's idle workers, or a web server's, do) while the main thread
// prints five lines half a second apart; then all of them end. Nothing else:
// no exception, no OutputDebugStringA, no sockets. Under 32-bit wine through
// qemu-i386 it breaks within a few seconds ("wine client error", an ld.so
// assertion, a segmentation fault); natively and under 64-bit wine it
// prints its five lines and "joined".
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

int main() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i)
        pool.emplace_back([&] {
            std::unique_lock lock(m);
            while (!done) cv.wait_for(lock, std::chrono::milliseconds(20));
        });
    for (int i = 0; i < 5; ++i) {
        std::printf("tick %d\n", i);
        std::fflush(stdout);
        ::Sleep(500);
    }
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    for (std::thread& t : pool) t.join();
    std::printf("joined\n");
    return 0;
}
