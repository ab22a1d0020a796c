// Wirelane and Ferrix for .NET: the P/Invoke declarations (Native) and a
// thin safe wrapper (Scanner, TransObjectHandle, ScanException).
//
// Every export uses the stdcall convention on 32-bit Windows (the platform
// default elsewhere). Texts cross as ScanText pointers made and read with
// the exported text helpers; a text passed in is released by the callee,
// a returned one by the caller. On Linux, Scanlink.dll.config maps the
// names "Wirelane" and "Ferrix" to libwirelane.so.1 and libferrix.so.1.
using System;
using System.Collections.Generic;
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

    // A failed operation: Ferrix's message (the last one shown) and, when it
    // showed none, Wirelane's last error.
    public class ScanException : Exception
    {
        public readonly int LinkError;
        public ScanException(string message, int linkError) : base(message) { LinkError = linkError; }
    }

    // A scanner on a port: Link, the operations, and Dispose (unlinks).
    public sealed class Scanner : IDisposable
    {
        static readonly List<string> messages = new List<string>();
        static readonly AlertProc collect = (context, caption, message) => {
            lock (messages) messages.Add(Marshal.PtrToStringUni(message));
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
                string text = messages.Count > 0 ? messages[messages.Count - 1] : what + " failed";
                messages.Clear();
                return new ScanException(text, Native.GetError());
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
        public readonly string Model;

        // Detects the model (unless given) and links.
        public Scanner(string port, string model = null, int baud = 115200)
        {
            Prepare();
            Model = model ?? Detect(port, baud);
            if (Model == null) throw new ScanException("no K410 or Q580 answers on " + port, Native.GetError());
            obj = NewObject(Model, port, baud);
            if (!Native.ObPLink(obj)) {
                ScanException e = Failure("link");
                obj.Dispose();
                throw e;
            }
        }

        public void Dispose()
        {
            if (obj.IsClosed) return;
            Native.ObOffLink(obj);
            obj.Dispose();
        }

        // Runs a transfer on a worker thread and reports the percentage.
        void Transfer(string what, Func<IntPtr, bool> call, Action<int> progress)
        {
            IntPtr cell = Marshal.AllocHGlobal(4);
            try {
                Marshal.WriteInt32(cell, 0);
                bool ok = false;
                var worker = new Thread(() => { ok = call(cell); });
                worker.Start();
                int shown = -1;
                while (!worker.Join(50)) {
                    int now = Marshal.ReadInt32(cell);
                    if (progress != null && now != shown) progress(shown = now);
                }
                int last = Marshal.ReadInt32(cell);
                if (progress != null && last != shown) progress(last);
                if (!ok) throw Failure(what);
            } finally {
                Marshal.FreeHGlobal(cell);
            }
        }

        public void Write(int index, string file, Action<int> progress = null)
        {
            Transfer("write", cell => Native.ObWrite(obj, index, 0, Native.Text(file), cell), progress);
        }

        public void Read(int index, string file, Action<int> progress = null)
        {
            Transfer("read", cell => Native.ObRead(obj, index, Native.Text(file), cell), progress);
        }

        public void Delete(int index)
        {
            if (!Native.ObDelete(obj, index)) throw Failure("delete");
        }

        public uint GetClock()
        {
            uint clock;
            if (!Native.ObGetRTC(obj, out clock)) throw Failure("clock read");
            return clock;
        }

        public void SetClock(uint clock)
        {
            if (!Native.ObSetRTC(obj, clock)) throw Failure("clock set");
        }
    }
}
