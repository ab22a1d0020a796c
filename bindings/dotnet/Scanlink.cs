// Wirelane and Ferrix for .NET: the P/Invoke declarations (Native) and a
// thin safe wrapper (Scanner, TransObjectHandle, ScanException).
//
// Every export uses the stdcall convention on 32-bit Windows (the platform
// default elsewhere). Texts cross as ScanText pointers made and read with
// the exported text helpers; a text passed in is released by the callee,
// a returned one by the caller. On Linux, Scanlink.dll.config maps the
// names "Wirelane" and "Ferrix" to libwirelane.so.1 and libferrix.so.1.
//
// Interruptions: Scanner.Write and Scanner.Read run the library's transfer
// on a worker thread. An exception thrown by the progress callback, a
// Thread.Interrupt of the calling thread, or a Thread.Abort of it (mono)
// never cuts the transfer short: it runs to its end, and only then is the
// exception thrown to the caller, so the percentage cell and the transfer
// object are never freed or reused while the library still writes into
// them. The Scanner stays linked and usable afterwards. (Ctrl-C ends the
// process unless the program cancels it in Console.CancelKeyPress; one
// that does and then interrupts its transfer thread gets the above.)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;

namespace Scanlink
{
    [StructLayout(LayoutKind.Sequential)]
    public struct LinkFunctionTable
    {
        public IntPtr SetPort, SetTimeOut, Spare, GetError, PLink, OffLink, AfterRead, Delete_File,
                      Write_File, WriteData, Read_File, ReadData, BeforeCommand, GetRTC, SetRTC;
    }

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void AlertProc(IntPtr context, IntPtr caption, IntPtr message);

    public static class Native
    {
        const CallingConvention Call = CallingConvention.StdCall;

        // Wirelane
        [DllImport("Wirelane", CallingConvention = Call)] public static extern int GetError();
        [DllImport("Wirelane", CallingConvention = Call)] public static extern void ClearRxData();

        // Ferrix
        [DllImport("Ferrix", CallingConvention = Call)] public static extern TransObjectHandle GetTransObj(IntPtr model);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void ReleaseObj(IntPtr obj);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void OnSetFunction(TransObjectHandle obj, ref LinkFunctionTable table);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void ObSetPort(TransObjectHandle obj, IntPtr port, IntPtr baud);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void ObSetExType(TransObjectHandle obj, int flag);
        [DllImport("Ferrix", CallingConvention = Call)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool ObPLink(TransObjectHandle obj);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void ObOffLink(TransObjectHandle obj);
        [DllImport("Ferrix", CallingConvention = Call)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool ObDelete(TransObjectHandle obj, int index);
        [DllImport("Ferrix", CallingConvention = Call)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool ObGetRTC(TransObjectHandle obj, out uint clock);
        [DllImport("Ferrix", CallingConvention = Call)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool ObSetRTC(TransObjectHandle obj, uint clock);
        [DllImport("Ferrix", CallingConvention = Call)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool ObWrite(TransObjectHandle obj, int index, int ignored, IntPtr file, IntPtr progress);
        [DllImport("Ferrix", CallingConvention = Call)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool ObRead(TransObjectHandle obj, int index, IntPtr file, IntPtr progress);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern IntPtr OnAskType(TransObjectHandle source);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void OnSetAlert(AlertProc proc, IntPtr context);

        // Text helpers (Ferrix's set; Wirelane exports the same five)
        [DllImport("Ferrix", CallingConvention = Call, CharSet = CharSet.Unicode)] public static extern IntPtr TextCreate(string chars, int length);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern void TextRelease(IntPtr text);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern IntPtr TextChars(IntPtr text);
        [DllImport("Ferrix", CallingConvention = Call)] public static extern int TextLength(IntPtr text);

        // A new text holding s; its one reference goes to the callee.
        public static IntPtr Text(string s) { return TextCreate(s, s.Length); }

        // The string of a returned text, whose reference is released.
        public static string TakeText(IntPtr text)
        {
            try { return Marshal.PtrToStringUni(TextChars(text), TextLength(text)); }
            finally { TextRelease(text); }
        }

        // ---- Wirelane's entry points for the link function table --------

        [DllImport("kernel32", CharSet = CharSet.Unicode)] static extern IntPtr GetModuleHandleW(string name);
        [DllImport("kernel32", CharSet = CharSet.Ansi)] static extern IntPtr GetProcAddress(IntPtr module, string name);
        [DllImport("libdl.so.2")] static extern IntPtr dlopen(string file, int mode);
        [DllImport("libdl.so.2")] static extern IntPtr dlsym(IntPtr handle, string name);

        static IntPtr Export(string name)
        {
            GetError(); // loads Wirelane
            IntPtr address;
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                address = GetProcAddress(GetModuleHandleW("Wirelane.dll"), name);
            else
                address = dlsym(dlopen("libwirelane.so.1", 2 /* RTLD_NOW */), name);
            if (address == IntPtr.Zero) throw new EntryPointNotFoundException("Wirelane has no export " + name);
            return address;
        }

        // The table filled with Wirelane's exports of the same names.
        public static LinkFunctionTable WirelaneTable()
        {
            IntPtr clear = Export("ClearRxData");
            return new LinkFunctionTable {
                SetPort = Export("SetPort"), SetTimeOut = Export("SetTimeOut"), Spare = clear,
                GetError = Export("GetError"), PLink = Export("PLink"), OffLink = Export("OffLink"),
                AfterRead = clear, Delete_File = Export("Delete_File"), Write_File = Export("Write_File"),
                WriteData = Export("WriteData"), Read_File = Export("Read_File"), ReadData = Export("ReadData"),
                BeforeCommand = clear, GetRTC = Export("GetRTC"), SetRTC = Export("SetRTC"),
            };
        }
    }

    // A transfer object, released with ReleaseObj.
    public sealed class TransObjectHandle : SafeHandle
    {
        public TransObjectHandle() : base(IntPtr.Zero, true) {}
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle() { Native.ReleaseObj(handle); return true; }
    }

    // The error numbers of wirelane.h and ferrix.h, under the headers' names.
    public static class ErrorCodes
    {
        // Wirelane's own values (GetError; WirelaneError).
        public const int WIRELANE_OK = 0;
        public const int WIRELANE_ERROR_BAD_REPLY = 1;
        public const int WIRELANE_ERROR_OPEN = 2;
        public const int WIRELANE_ERROR_SYNC = 3;
        public const int WIRELANE_ERROR_SEND = 4;
        public const int WIRELANE_ERROR_RECEIVE = 5;
        // The device's codes that Wirelane passes on (WirelaneDeviceError).
        public const int WIRELANE_DEVICE_ABORT = 0x81;
        public const int WIRELANE_DEVICE_MODE = 0x82;
        public const int WIRELANE_DEVICE_PASSWORD = 0x83;
        public const int WIRELANE_DEVICE_TIMEOUT = 0x84;
        public const int WIRELANE_DEVICE_INVALID = 0x85;
        public const int WIRELANE_DEVICE_KERNEL_LOCK = 0x86;
        public const int WIRELANE_DEVICE_AUTHORITY = 0x87;
        public const int WIRELANE_DEVICE_CHECKSUM = 0x88;
        public const int WIRELANE_DEVICE_FILE_NOT_FOUND = 0x89;
        public const int WIRELANE_DEVICE_FILE_EXISTS = 0x8A;
        public const int WIRELANE_DEVICE_BLOCK_IN_USE = 0x8B;
        public const int WIRELANE_DEVICE_OUT_OF_RANGE = 0x8C;
        public const int WIRELANE_DEVICE_SEQUENCE = 0x8D;
        public const int WIRELANE_DEVICE_FAIL = 0x8E;
        public const int WIRELANE_DEVICE_DIR_END = 0x8F;
        public const int WIRELANE_DEVICE_MEMORY_FULL = 0x90;
        // Ferrix's own numbers (FerrixError).
        public const int FERRIX_ERROR_NO_FUNCTIONS = 6;
        public const int FERRIX_ERROR_OPEN_FILE = 7;
        public const int FERRIX_ERROR_FILE_TYPE = 8;
        public const int FERRIX_ERROR_GET_HEAD = 9;
        public const int FERRIX_ERROR_DELETE_FILE = 10;
        public const int FERRIX_ERROR_WRITE_FILE = 11;
        public const int FERRIX_ERROR_READ_FILE = 12;
        public const int FERRIX_ERROR_GET_RTC = 13;
        public const int FERRIX_ERROR_SET_RTC = 14;

        // Ferrix's own numbers reach the host only as their messages; the
        // link's numbers and the device's codes are what GetError holds
        // after the failed call (Ferrix shows the message of that value).
        static readonly Dictionary<string, int> ferrixMessages = new Dictionary<string, int> {
            { "Load dll file fail!", FERRIX_ERROR_NO_FUNCTIONS },
            { "Can't not open file!", FERRIX_ERROR_OPEN_FILE },
            { "File type error!", FERRIX_ERROR_FILE_TYPE },
            { "Get filehead fail!", FERRIX_ERROR_GET_HEAD },
            { "Delete file fail!", FERRIX_ERROR_DELETE_FILE },
            { "Write file fail!", FERRIX_ERROR_WRITE_FILE },
            { "Read file fail!", FERRIX_ERROR_READ_FILE },
            { "Get RTC fail!", FERRIX_ERROR_GET_RTC },
            { "Set RTC fail!", FERRIX_ERROR_SET_RTC },
        };

        // The number of the message Ferrix showed for a failure; linkError
        // (GetError after it) for any message that is not Ferrix's own.
        public static int OfMessage(string message, int linkError)
        {
            int number;
            return message != null && ferrixMessages.TryGetValue(message, out number) ? number : linkError;
        }
    }

    // A failed operation: Ferrix's message (the last one shown) and, when it
    // showed none, Wirelane's last error. Number: the error number of the
    // message (ErrorCodes), or Wirelane's last error when none was shown.
    public class ScanException : Exception
    {
        public readonly int LinkError;
        public readonly int Number;
        public ScanException(string message, int linkError) : this(message, linkError, linkError) {}
        public ScanException(string message, int linkError, int number) : base(message)
        {
            LinkError = linkError;
            Number = number;
        }
    }

    /// <summary>A scanner on a port: linked by the constructor, unlinked by
    /// Dispose. Calls must come one at a time.</summary>
    /// <remarks>Write and Read run the transfer on a worker thread. An
    /// exception from their progress callback, a Thread.Interrupt or a
    /// Thread.Abort of the calling thread reaches the caller only once the
    /// library's call has ended: nothing it still uses is freed or reused
    /// meanwhile, and the Scanner stays usable.</remarks>
    public sealed class Scanner : IDisposable
    {
        static readonly List<string> messages = new List<string>();
        // Called by the library: nothing may be thrown back into it.
        static readonly AlertProc collect = (context, caption, message) => {
            try {
                lock (messages) messages.Add(Marshal.PtrToStringUni(message));
            } catch (Exception) {
                // The message is lost; the failure itself is still reported.
            }
        };
        static LinkFunctionTable table;
        static bool ready;

        static void Prepare()
        {
            if (ready) return;
            Native.OnSetAlert(collect, IntPtr.Zero); // collect kept alive by the static field
            table = Native.WirelaneTable();
            ready = true;
        }

        static TransObjectHandle NewObject(string model, string port, int baud)
        {
            TransObjectHandle obj = Native.GetTransObj(Native.Text(model));
            if (obj.IsInvalid) throw new ArgumentException("unknown model " + model);
            Native.OnSetFunction(obj, ref table);
            Native.ObSetPort(obj, Native.Text(port), Native.Text(baud.ToString()));
            return obj;
        }

        static ScanException Failure(string what)
        {
            lock (messages) {
                string shown = messages.Count > 0 ? messages[messages.Count - 1] : null;
                messages.Clear();
                int linkError = Native.GetError();
                return new ScanException(shown ?? what + " failed", linkError, ErrorCodes.OfMessage(shown, linkError));
            }
        }

        // "K410", "Q580", or null when neither answers. The port is closed afterwards.
        public static string Detect(string port, int baud = 115200)
        {
            Prepare();
            using (TransObjectHandle probe = NewObject("Q580", port, baud)) {
                string model = Native.TakeText(Native.OnAskType(probe));
                return model.Length > 0 ? model : null;
            }
        }

        readonly TransObjectHandle obj;
        readonly int baud;
        bool abandoned;
        public readonly string Model;

        // Detects the model (unless given) and links.
        public Scanner(string port, string model = null, int baud = 115200)
        {
            Prepare();
            this.baud = baud;
            Model = model ?? Detect(port, baud);
            if (Model == null) throw new ScanException("no K410 or Q580 answers on " + port, Native.GetError());
            obj = NewObject(Model, port, baud);
            if (!Native.ObPLink(obj)) {
                ScanException e = Failure("link");
                obj.Dispose();
                throw e;
            }
        }

        /// <summary>Unlinks and releases the transfer object (once; later
        /// calls do nothing). An object whose transfer outlived its deadline
        /// is kept, never released.</summary>
        public void Dispose()
        {
            if (abandoned || obj.IsClosed) return;
            Native.ObOffLink(obj);
            obj.Dispose();
        }

        void Linked()
        {
            if (abandoned || obj.IsClosed) throw new ObjectDisposedException("Scanner", "the scanner is no longer linked");
        }

        // Cells and objects of transfers that outlived their deadline: the
        // library may still write into them, so they are never freed.
        static readonly List<object> kept = new List<object>();

        // The largest device region any model has (bytes).
        const int LargestRegion = 0x40000;

        // How long the binding waits for a transfer: the largest region four
        // times over at the line's speed, the reply windows of every block,
        // and a minute. The library's own time-outs end it well within.
        static TimeSpan TransferDeadline(int baud)
        {
            double line = 4.0 * LargestRegion * 10 / Math.Max(baud, 1);
            double windows = LargestRegion / 256 * 0.1;
            return TimeSpan.FromSeconds(60 + line + windows);
        }

        // Runs a transfer on a worker thread and reports the percentage on
        // this one. Returns or throws only once the worker's call has ended:
        // an exception from progress (which is not called again) or an
        // interruption of this thread is held until then.
        void Transfer(string what, Func<IntPtr, bool> call, Action<int> progress)
        {
            Linked();
            TimeSpan limit = TransferDeadline(baud);
            IntPtr cell = Marshal.AllocHGlobal(4);
            Marshal.WriteInt32(cell, 0);
            bool ok = false;
            var worker = new Thread(() => { ok = call(cell); }) { IsBackground = true, Name = "scanlink " + what };
            ExceptionDispatchInfo pending = null;
            bool started = false, ended = false;
            int shown = -1, last = 0;
            Stopwatch clock = Stopwatch.StartNew();
            try {
                worker.Start();
                started = true;
                while (!ended && clock.Elapsed < limit) {
                    try {
                        ended = worker.Join(50);
                    } catch (ThreadInterruptedException e) {
                        if (pending == null) pending = ExceptionDispatchInfo.Capture(e);
                        continue;
                    }
                    if (progress == null || pending != null) continue;
                    int now = Marshal.ReadInt32(cell);
                    if (now == shown) continue;
                    try {
                        progress(shown = now);
                    } catch (Exception e) {
                        pending = ExceptionDispatchInfo.Capture(e);
                    }
                }
            } finally {
                // Reached early only when this thread is aborted (an abort
                // waits while a finally block runs): the worker's end first.
                ended = !started || WaitForEnd(worker, clock, limit, ref pending);
                if (ended) {
                    last = Marshal.ReadInt32(cell);
                    Marshal.FreeHGlobal(cell);
                } else {
                    lock (kept) kept.Add(new object[] { cell, obj, worker });
                    abandoned = true;
                }
            }
            if (pending != null) pending.Throw();
            if (!ended)
                throw new ScanException(what + " did not end within " + limit.TotalSeconds.ToString("0") +
                                        " s; the scanner can no longer be used", 0);
            if (progress != null && last != shown) progress(last);
            if (!ok) throw Failure(what);
        }

        // Waits for the worker until the deadline; an interruption of this
        // thread meanwhile is kept in pending (unless one is there).
        static bool WaitForEnd(Thread worker, Stopwatch clock, TimeSpan limit, ref ExceptionDispatchInfo pending)
        {
            while (true) {
                TimeSpan left = limit - clock.Elapsed;
                if (left <= TimeSpan.Zero) return !worker.IsAlive;
                try {
                    if (worker.Join(left)) return true;
                } catch (ThreadInterruptedException e) {
                    if (pending == null) pending = ExceptionDispatchInfo.Capture(e);
                }
            }
        }

        /// <summary>Downloads the PC file <paramref name="file"/> into device
        /// file <paramref name="index"/>; <paramref name="progress"/>, if
        /// given, sees the percentage rise to 100 (on the calling thread).</summary>
        /// <remarks>An exception thrown by progress, or a Thread.Interrupt or
        /// Thread.Abort of the calling thread, lets the download run to its
        /// end; then it is thrown to the caller, and the Scanner stays
        /// usable.</remarks>
        /// <exception cref="ScanException">The download failed.</exception>
        public void Write(int index, string file, Action<int> progress = null)
        {
            Transfer("write", cell => Native.ObWrite(obj, index, 0, Native.Text(file), cell), progress);
        }

        /// <summary>Uploads device file <paramref name="index"/> into the PC
        /// file <paramref name="file"/>; an existing file there gets its old
        /// bytes back if the upload fails.</summary>
        /// <remarks>An exception thrown by progress, or a Thread.Interrupt or
        /// Thread.Abort of the calling thread, lets the upload run to its end
        /// (the PC file then complete, or restored on failure); then it is
        /// thrown to the caller, and the Scanner stays usable.</remarks>
        /// <exception cref="ScanException">The upload failed.</exception>
        public void Read(int index, string file, Action<int> progress = null)
        {
            Transfer("read", cell => Native.ObRead(obj, index, Native.Text(file), cell), progress);
        }

        public void Delete(int index)
        {
            Linked();
            if (!Native.ObDelete(obj, index)) throw Failure("delete");
        }

        public uint GetClock()
        {
            Linked();
            uint clock;
            if (!Native.ObGetRTC(obj, out clock)) throw Failure("clock read");
            return clock;
        }

        public void SetClock(uint clock)
        {
            Linked();
            if (!Native.ObSetRTC(obj, clock)) throw Failure("clock set");
        }
    }
}
