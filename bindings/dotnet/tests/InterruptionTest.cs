// The C# binding under interruptions, against an emulated Q580 whose
// transfers (every one of them) last a second or more: an exception from the progress callback,
// a Thread.Interrupt and a Thread.Abort of the calling thread reach it only
// once the library's call has ended (the device's copy, or the uploaded PC
// file, is complete by then), progress is not called again, and the Scanner
// goes on working.
//
//   InterruptionTest.exe PORT STORE PROGRAM SCRATCH
//     STORE: the emulator's store folder; PROGRAM: a Q580 program file.
using System;
using System.IO;
using System.Linq;
using System.Threading;
using Scanlink;

static class InterruptionTest
{
    class Boom : Exception {}

    const int RegionSize = 0x3A000;  // the Q580 program row's region
    static int failures;

    static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "ok: " : "FAILED: ") + what);
        if (!condition) failures++;
    }

    // The uploaded copy holds the program's body, then zeros.
    static bool HoldsProgram(string copy, byte[] program)
    {
        if (!File.Exists(copy)) return false;
        byte[] got = File.ReadAllBytes(copy);
        return got.Length == RegionSize && got.Skip(64).Take(program.Length - 64).SequenceEqual(program.Skip(64))
               && got.Skip(program.Length).All(b => b == 0);
    }

    static string Name(Exception e) { return e == null ? "none" : e.GetType().Name; }

    static long StoredLength(string store)
    {
        string file = Path.Combine(store, "Q580.EXE");
        return File.Exists(file) ? new FileInfo(file).Length : -1;
    }

    static int Main(string[] args)
    {
        if (args.Length != 4) {
            Console.Error.WriteLine("usage: InterruptionTest.exe PORT STORE PROGRAM SCRATCH");
            return 2;
        }
        string port = args[0], store = args[1], programFile = args[2], scratch = args[3];
        byte[] program = File.ReadAllBytes(programFile);
        string upload = Path.Combine(scratch, "upload.bin");

        using (var scanner = new Scanner(port, "Q580")) {
            // An exception from progress during a download.
            int fired = -1, after = 0;
            Exception caught = null;
            try {
                scanner.Write(0, programFile, p => {
                    if (fired >= 0) { after++; return; }
                    if (p < 5) return;
                    fired = p;
                    throw new Boom();
                });
            } catch (Exception e) {
                caught = e;
            }
            Check(caught is Boom, "the progress callback's exception reaches the caller (" + Name(caught) + ")");
            Check(fired >= 5 && fired < 100, "it was thrown mid-transfer (at " + fired + "%)");
            Check(StoredLength(store) == RegionSize, "the download had ended when the exception arrived");
            Check(after == 0, "progress is not called after it threw");

            // A Thread.Interrupt of the caller during an upload into an existing file.
            File.WriteAllText(upload, "the user's old upload");
            fired = -1;
            caught = null;
            try {
                scanner.Read(0, upload, p => {
                    if (fired >= 0 || p < 5) return;
                    fired = p;
                    Thread.CurrentThread.Interrupt();
                });
            } catch (Exception e) {
                caught = e;
            }
            Check(caught is ThreadInterruptedException, "the interruption reaches the caller (" + Name(caught) + ")");
            Check(fired >= 5 && fired < 100, "it came mid-transfer (at " + fired + "%)");
            Check(HoldsProgram(upload, program), "the upload had ended: the PC file is complete");
            Check(Directory.GetFiles(scratch, "*.tmp").Length == 0, "no backup is left beside it");

            // The same Scanner goes on working.
            string again = Path.Combine(scratch, "again.bin");
            scanner.Read(0, again);
            Check(HoldsProgram(again, program), "the scanner still uploads after both");

            // A Thread.Abort of a thread in the middle of a download: the
            // thread ends only after the download (which removes the
            // device's copy first and stores it whole at its end).
            var started = new ManualResetEvent(false);
            Exception aborted = null;
            var caller = new Thread(() => {
                try {
                    scanner.Write(0, programFile, p => { if (p >= 5) started.Set(); });
                } catch (ThreadAbortException e) {
                    aborted = e;
                    Thread.ResetAbort();
                }
            });
            caller.Start();
            Check(started.WaitOne(TimeSpan.FromSeconds(60)), "the download reported progress");
            long before = StoredLength(store);
            caller.Abort();
            Check(caller.Join(TimeSpan.FromSeconds(120)), "the aborted thread ended");
            Check(aborted != null, "the abort reached the caller");
            Check(before == -1 && StoredLength(store) == RegionSize,
                  "the download ran to its end before the abort went on (stored " + before + " then " +
                  StoredLength(store) + " bytes)");
            string last = Path.Combine(scratch, "last.bin");
            scanner.Read(0, last);
            Check(HoldsProgram(last, program), "the scanner still uploads after the abort");
        }
        Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
