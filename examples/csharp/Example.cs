// The C example's job in C#: detect the model on a port, download a PC file
// into a device file with a progress display, and upload it back.
//
//   mcs -r:Scanlink.dll Example.cs && mono Example.exe PORT INDEX FILE COPY
using System;
using Scanlink;

static class Example
{
    static int Main(string[] args)
    {
        if (args.Length != 4) {
            Console.Error.WriteLine("usage: Example.exe PORT INDEX FILE COPY");
            return 2;
        }
        int index = int.Parse(args[1]);
        try {
            using (var scanner = new Scanner(args[0])) {
                Console.WriteLine("model: " + scanner.Model);
                scanner.Write(index, args[2], p => Console.Error.Write("\rdownload {0,3}%", p));
                Console.Error.WriteLine();
                scanner.Read(index, args[3], p => Console.Error.Write("\rupload   {0,3}%", p));
                Console.Error.WriteLine();
            }
        } catch (ScanException e) {
            Console.Error.WriteLine("failed: " + e.Message + " (link error " + e.LinkError + ")");
            return 1;
        }
        Console.WriteLine("downloaded {0} into file {1} and uploaded it into {2}", args[2], index, args[3]);
        return 0;
    }
}
