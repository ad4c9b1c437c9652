// Answers the reader probes for the C# reader, with the fixture archive embedded both
// ways: the generated -csharp source and the binary form as an embedded resource named
// "archive.bin".
// usage: ReaderTest probe|list|threads source|binary|FILE [paths] | fold | damage FILE paths
using System;
using System.Collections.Generic;
using System.IO;
using System.Text;
using System.Threading;
using Treebake;

static class ReaderTest
{
	static TextWriter output;

	static string Result(ReadOnlySpan<byte> bytes)
	{
		if (bytes.Length == 0)
			return "-";
		uint hash = 2166136261;
		foreach (byte b in bytes) { hash ^= b; hash *= 16777619; }
		return bytes.Length + " " + hash;
	}

	static byte[] ArchiveBytes(string which)
	{
		if (which == "source")
			return KorvanAppResource.ArchiveResource.resources;
		if (which == "binary")
		{
			using (Stream stream = typeof(ReaderTest).Assembly.GetManifestResourceStream("archive.bin"))
			using (var copy = new MemoryStream())
			{
				stream.CopyTo(copy);
				return copy.ToArray();
			}
		}
		return File.ReadAllBytes(which);
	}

	static string[] ReadLines(string file)
	{
		string text = File.ReadAllText(file, new UTF8Encoding(false));
		if (text.EndsWith("\n"))
			text = text.Substring(0, text.Length - 1);
		return text.Split('\n');
	}

	static void Probe(VrxArchive archive, string[] paths)
	{
		foreach (string path in paths)
			output.Write(path + "\t" + Result(archive.Get(path)) + "\n");
	}

	static void List(VrxArchive archive)
	{
		foreach (VrxArchive.Entry e in archive.Entries())
			output.Write("list\t" + e.Number + "\t" + e.Size + "\t" + e.StoredSize + "\t" + e.Name + "\n");
	}

	// Reads every entry from many threads at once on one fresh archive; all must see
	// the bytes a single reader sees.
	static int Threads(byte[] data)
	{
		var want = new VrxArchive(data);
		var archive = new VrxArchive(data);
		int failures = 0;
		var threads = new List<Thread>();
		for (int t = 0; t < 8; ++t)
		{
			int first = t;
			var thread = new Thread(() =>
			{
				for (int round = 0; round < 50; ++round)
					for (int i = 0; i < archive.Count; ++i)
					{
						int index = (i + first) % archive.Count;
						ReadOnlyMemory<byte> got, expected;
						archive.TryGetAt(index, out got);
						want.TryGetAt(index, out expected);
						if (!got.Span.SequenceEqual(expected.Span))
							Interlocked.Increment(ref failures);
					}
			});
			threads.Add(thread);
			thread.Start();
		}
		foreach (Thread thread in threads)
			thread.Join();
		if (failures != 0)
		{
			Console.Error.WriteLine("ReaderTest: " + failures + " reads differ under concurrent use");
			return 1;
		}
		output.Write("threads ok\n");
		return 0;
	}

	static int Main(string[] args)
	{
		output = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
		try
		{
			return Run(args);
		}
		finally
		{
			output.Flush();
		}
	}

	static int Run(string[] args)
	{
		if (args.Length == 3 && args[0] == "probe")
			Probe(new VrxArchive(ArchiveBytes(args[1])), ReadLines(args[2]));
		else if (args.Length == 2 && args[0] == "list")
			List(new VrxArchive(ArchiveBytes(args[1])));
		else if (args.Length == 2 && args[0] == "threads")
			return Threads(ArchiveBytes(args[1]));
		else if (args.Length == 1 && args[0] == "fold")
		{
			for (int u = 0; u < 0x10000; ++u)
			{
				int folded = VrxArchive.Fold((char)u);
				if (folded != u)
					output.Write(u.ToString("X4") + " " + folded.ToString("X4") + "\n");
			}
		}
		else if (args.Length == 3 && args[0] == "damage")
		{
			byte[] intact = ArchiveBytes(args[1]);
			string[] paths = ReadLines(args[2]);
			Action<string, byte[]> run = (label, data) =>
			{
				output.Write("case " + label + "\n");
				var archive = new VrxArchive(data);
				Probe(archive, paths);
				List(archive);
			};
			for (int n = 0; n < intact.Length; ++n)
			{
				var cut = new byte[n];
				Array.Copy(intact, cut, n);
				run("cut " + n, cut);
			}
			for (int at = 0; at < intact.Length; ++at)
				foreach (byte flip in new byte[] { 0x01, 0x80, 0xFF })
				{
					var copy = (byte[])intact.Clone();
					copy[at] ^= flip;
					run("flip " + at + " " + flip, copy);
				}
		}
		else
		{
			Console.Error.WriteLine("usage: ReaderTest probe|list|threads source|binary|FILE [paths] | fold | damage FILE paths");
			return 2;
		}
		return 0;
	}
}
